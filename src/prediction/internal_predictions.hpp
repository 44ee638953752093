// Training and the reports predict rows on the caller's behalf through the public `predict`.
// While an InternalPredictions lives on the thread, `predict` does not warn of the rows it
// predicts as NaN: the caller that asked for those rows handles them, and the reports say in
// their own words why a row cannot be predicted.
#pragma once

namespace moltra {

class InternalPredictions {
  public:
    InternalPredictions();
    ~InternalPredictions();
    InternalPredictions(const InternalPredictions&) = delete;
    InternalPredictions& operator=(const InternalPredictions&) = delete;

    // True while some InternalPredictions lives on this thread.
    static bool active();
};

}  // namespace moltra
