// Fillers of the class namespaces, one per class or per subsystem that adds methods to the
// estimator. Each runs once at import, before its class object is created.
#pragma once

#include "module/pyenv.hpp"

namespace moltra {

void define_target_encoder_wrapper(py::dict ns);
void define_feature_importance(py::dict ns);
void define_ada_logit_cv(py::dict ns);
py::object make_turbosolve();
void define_adaptive_net_cv(py::dict ns);
void define_lorix(py::dict ns);
void define_node(py::dict ns);

// ZEZAVUvezizaru: construction and the core methods, then one filler per subsystem.
void define_estimator_core(py::dict ns);          // core/estimator.cpp
void define_preprocessing_methods(py::dict ns);   // core/preprocessing.cpp
void define_leaf_model_methods(py::dict ns);      // core/leaf_model.cpp
void define_split_search_methods(py::dict ns);    // core/split_search.cpp
void define_tree_building_methods(py::dict ns);   // core/tree_building.cpp
void define_model_report_methods(py::dict ns);    // core/model_report.cpp
void define_training_methods(py::dict ns);        // training/fit.cpp
void define_prediction_methods(py::dict ns);      // prediction/predict.cpp
void define_tree_query_methods(py::dict ns);      // prediction/tree_queries.cpp
void define_path_methods(py::dict ns);            // prediction/paths.cpp
void define_leaf_report_methods(py::dict ns);     // prediction/leaf_report.cpp
void define_drawing_methods(py::dict ns);         // prediction/drawing.cpp
void define_number_format_methods(py::dict ns);   // prediction/number_format.cpp
void define_size_report_methods(py::dict ns);     // prediction/size_report.cpp
void define_r2_badge_methods(py::dict ns);        // training/r2_badge.cpp
void define_fold_utility_methods(py::dict ns);    // depth_selection/fold_utils.cpp
void define_depth_selection_methods(py::dict ns);
void define_progressive_cv_methods(py::dict ns);  // depth_selection/progressive_cv.cpp
void define_progressive_driver_methods(py::dict ns);  // depth_selection/progressive_driver.cpp
void define_explain_methods(py::dict ns);
void define_compare_methods(py::dict ns);
void define_similarity_methods(py::dict ns);      // compare/similarity.cpp
void define_importance_methods(py::dict ns);
// The nested ALE adapter class, stored last in the estimator's namespace.
void define_estimator_wrapper_class(py::dict ns);

void define_videz(py::dict ns);

}  // namespace moltra
