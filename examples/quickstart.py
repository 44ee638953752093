"""Quick start: a model tree on scikit-learn's diabetes data, its depth chosen by cross-validation.

Run from the folder where the drawing should go:

    python examples/quickstart.py

It fits ZEZAVUvezizaru on three quarters of the rows, letting cross-validation choose the depth
(on these data it keeps a single linear model: deeper trees predict held-out rows worse), prints
the model and predicts the other quarter. For a tree with splits, when the Graphviz `dot`
program is on the search path, it also writes the tree drawing tree_plot_quickstart.png to the
working directory (and shows it, unless matplotlib has no window to show it in).
"""
import shutil

from sklearn.datasets import load_diabetes
from sklearn.metrics import r2_score
from sklearn.model_selection import train_test_split

import moltra

X, y = load_diabetes(return_X_y=True, as_frame=True)
X_train, X_test, y_train, y_test = train_test_split(X, y, test_size=0.25, random_state=0)

# No max_depth: fit chooses the depth by cross-validation (max_depth=2 would fix it and skip
# the search).
model = moltra.ZEZAVUvezizaru()
model.fit(X_train, y_train)

model.print_model()

y_pred = model.predict(X_test)
print(f"\nHeld-out R² on {len(X_test)} rows: {r2_score(y_test, y_pred):.3f}")
print("First five predictions:", ", ".join(f"{v:.1f}" for v in y_pred[:5]))

if model.tree_depth == 0:
    print("Cross-validation chose a single linear model: there is no tree to draw.")
elif shutil.which("dot"):
    model.plot_tree(filename="quickstart")
    print("Tree drawing written to tree_plot_quickstart.png")
else:
    print("Graphviz 'dot' is not on the search path: no tree drawing "
          "(install the graphviz package to get one).")
