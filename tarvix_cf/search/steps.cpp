// The steps shared by the counterfactual search and the transition analysis.
#include "steps.h"

namespace tx {

py::object build_vicinity_dict(Frame &ctx, py::handle, py::handle, py::handle, py::handle,
                               py::handle, py::handle) {
    STEP not_implemented("the vicinity construction");
}

SurrogateFit surrogate_step(Frame &ctx, py::handle, py::handle, py::handle, py::handle, py::handle,
                            py::handle, py::handle, py::handle, py::handle) {
    STEP not_implemented("the surrogate step");
}

py::object invariant_set_step(Frame &ctx, py::handle) {
    STEP not_implemented("the invariant-set step");
}

py::object budget_step(Frame &ctx, py::handle, py::handle, py::handle, py::handle) {
    STEP not_implemented("the budget step");
}

}  // namespace tx
