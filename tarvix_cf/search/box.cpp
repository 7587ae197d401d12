// Invariant features, change budgets and the optimiser's box.
#include "cfr_helper.h"
#include "names.h"

namespace tx {

namespace {

// Builds one column's entry of the optimiser's box: the starting value and the two bounds. For an
// invariant column all three are the data point's own value, so its box has zero width.
py::dict box_entry(py::handle initialize, py::handle lower, py::handle upper, py::handle variant_type) {
    py::dict entry;
    entry[id::initialize.h()] = initialize;
    entry[id::lower_bound_value.h()] = lower;
    entry[id::upper_bound_value.h()] = upper;
    entry[id::variant_type.h()] = variant_type;
    return entry;
}

// train_df is part of the signature and not used.
py::object optimizer_range_helper(Frame &ctx, py::handle a_datapoint, py::handle vicinity_dict, py::handle selected_columns, py::handle invariant_features, py::handle constrained_variant_features, py::handle, py::handle config) {
    // Built-ins fetched when the analysis module initialised, called as Python's max and min.
    py::handle max = analysis_builtins.max, min = analysis_builtins.min;
    STEP; py::dict optimizer_vicinity;
    // Columns in neither feature set are skipped and absent from the result.
    STEP; py::object columns = steal(PyObject_GetIter(selected_columns.ptr()));
    while (true) {
        STEP; py::object column_name = next_item(columns);
        if (!column_name) break;
        STEP; py::object a = getitem(a_datapoint, column_name);
        STEP; py::object vicinity = getitem(vicinity_dict, column_name);
        // All five vicinity keys are read before the invariant check, so even invariant columns
        // need a complete vicinity entry; a missing key raises KeyError.
        STEP; py::object lower_bound = getitem(vicinity, id::lower_bound);
        STEP; py::object upper_bound = getitem(vicinity, id::upper_bound);
        STEP; py::object lower_vicinity = getitem(vicinity, id::lower_vicinity);
        STEP; py::object upper_vicinity = getitem(vicinity, id::upper_vicinity);
        STEP; py::object feature_type = getitem(vicinity, id::feature_type);

        // A column in both sets is treated as invariant, since this check comes first.
        STEP; if (contains(invariant_features, column_name)) {
            STEP; setitem(optimizer_vicinity, column_name, box_entry(a, a, a, id::invariant));
            continue;
        }
        STEP; if (!contains(constrained_variant_features, column_name)) continue;

        // True division, so a percentage of 20 gives 0.2.
        STEP; py::object percent = getitem(getitem(constrained_variant_features, column_name), id::percentage) / num::n100.h();
        py::object lower_bound_value, upper_bound_value;
        STEP; if (equals(feature_type, id::categorical)) {
            // With lower_bound 0, upper_bound 10 and percent 0.2, interval is 1, so a=4 gives
            // floor(max(lower_vicinity, 3)) and ceil(min(upper_vicinity, 5)). This rounds outward
            // to whole values.
            STEP; py::object interval = percent * (upper_bound - lower_bound) / num::n2.h();
            STEP; {
                py::object floor = ctx.global(id::math).attr(id::floor);
                lower_bound_value = floor(max(lower_vicinity, a - interval));
            }
            STEP; {
                py::object ceil = ctx.global(id::math).attr(id::ceil);
                upper_bound_value = ceil(min(upper_vicinity, a + interval));
            }
        } else {
            STEP; py::object a_sign = compare(a, num::n0, Py_LT) ? num::minus_1.obj() : num::n1.obj();
            // At a == 0 the relative range below would have zero width, so the global range is
            // used instead.
            STEP; if (truth(getitem(config, id::global_range_for_continuous)) || equals(a, num::n0)) {
                STEP; py::object interval = percent * (upper_bound - lower_bound) / num::n2.h();
                STEP; lower_bound_value = max(lower_vicinity, a - interval);
                STEP; upper_bound_value = min(upper_vicinity, a + interval);
            } else {
                // The sign keeps lower below upper: a=50 and 0.2 give 40..60, and a=-50 gives
                // -60..-40.
                STEP; lower_bound_value = max(lower_vicinity, a * (num::n1.h() - a_sign * percent));
                STEP; upper_bound_value = min(upper_vicinity, a * (num::n1.h() + a_sign * percent));
            }
        }
        // With vicinity [0, 10], a=20 and interval 2, lower is 18 and upper is 10, so the box
        // collapses to 10.
        STEP; if (compare(lower_bound_value, upper_bound_value, Py_GT)) lower_bound_value = upper_bound_value;
        STEP; setitem(optimizer_vicinity, column_name,
                     box_entry(a, lower_bound_value, upper_bound_value, id::constrained_variant));
    }
    return std::move(optimizer_vicinity);
}

}  // namespace

// The seven parameter names must match the function's seven handles in order, train_df included.
FunctionDef def_optimizer_range_helper = define_analysis<optimizer_range_helper>("optimizer_range_helper", {"a_datapoint", "vicinity_dict", "selected_columns", "invariant_features", "constrained_variant_features", "train_df", "config"}, __LINE__, {"optimizer_vicinity", "column_name", "a", "vicinity", "lower_bound", "upper_bound", "lower_vicinity", "upper_vicinity", "feature_type", "percent", "interval", "lower_bound_value", "upper_bound_value", "a_sign"});

}  // namespace tx
