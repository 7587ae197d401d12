// Invariant features, change budgets and the optimiser's box.
#include "cfr_helper.h"

namespace tx {

namespace {

const Str k_lower_bound{"lower_bound"};
const Str k_upper_bound{"upper_bound"};
const Str k_lower_vicinity{"lower_vicinity"};
const Str k_upper_vicinity{"upper_vicinity"};
const Str k_feature_type{"feature_type"};
const Str k_percentage{"percentage"};
const Str k_categorical{"categorical"};
const Str k_global_range_for_continuous{"global_range_for_continuous"};
const Str k_math{"math"};
const Str k_floor{"floor"};
const Str k_ceil{"ceil"};
const Str k_initialize{"initialize"};
const Str k_lower_bound_value{"lower_bound_value"};
const Str k_upper_bound_value{"upper_bound_value"};
const Str k_variant_type{"variant_type"};
const Str k_invariant{"invariant"};
const Str k_constrained_variant{"constrained_variant"};
const Constant k_0{[] { return py::int_(0); }};
const Constant k_1{[] { return py::int_(1); }};
const Constant k_minus_1{[] { return py::int_(-1); }};
const Constant k_2{[] { return py::int_(2); }};
const Constant k_100{[] { return py::int_(100); }};

py::object getitem(py::handle container, py::handle key) {
    return steal(PyObject_GetItem(container.ptr(), key.ptr()));
}

void setitem(py::handle container, py::handle key, py::handle value) {
    if (PyObject_SetItem(container.ptr(), key.ptr(), value.ptr()) < 0) raise_pending();
}

bool compare(py::handle a, py::handle b, int op) {
    return truth(steal(PyObject_RichCompare(a.ptr(), b.ptr(), op)));
}

py::object next_item(py::handle iterator) {
    PyObject *item = PyIter_Next(iterator.ptr());
    if (!item && PyErr_Occurred()) raise_pending();
    return py::reinterpret_steal<py::object>(item);
}

py::dict box_entry(py::handle initialize, py::handle lower, py::handle upper, py::handle variant_type) {
    py::dict entry;
    entry[k_initialize.h()] = initialize;
    entry[k_lower_bound_value.h()] = lower;
    entry[k_upper_bound_value.h()] = upper;
    entry[k_variant_type.h()] = variant_type;
    return entry;
}

// train_df is part of the signature and not used.
py::object optimizer_range_helper(Frame &ctx, py::handle a_datapoint, py::handle vicinity_dict, py::handle selected_columns, py::handle invariant_features, py::handle constrained_variant_features, py::handle, py::handle config) {
    py::handle max = analysis_builtins.max, min = analysis_builtins.min;
    STEP py::dict optimizer_vicinity;
    STEP py::object columns = steal(PyObject_GetIter(selected_columns.ptr()));
    while (true) {
        STEP py::object column_name = next_item(columns);
        if (!column_name) break;
        STEP py::object a = getitem(a_datapoint, column_name);
        STEP py::object vicinity = getitem(vicinity_dict, column_name);
        STEP py::object lower_bound = getitem(vicinity, k_lower_bound);
        STEP py::object upper_bound = getitem(vicinity, k_upper_bound);
        STEP py::object lower_vicinity = getitem(vicinity, k_lower_vicinity);
        STEP py::object upper_vicinity = getitem(vicinity, k_upper_vicinity);
        STEP py::object feature_type = getitem(vicinity, k_feature_type);

        STEP if (contains(invariant_features, column_name)) {
            STEP setitem(optimizer_vicinity, column_name, box_entry(a, a, a, k_invariant));
            continue;
        }
        STEP if (!contains(constrained_variant_features, column_name)) continue;

        STEP py::object percent = getitem(getitem(constrained_variant_features, column_name), k_percentage) / k_100.h();
        py::object lower_bound_value, upper_bound_value;
        STEP if (equals(feature_type, k_categorical)) {
            STEP py::object interval = percent * (upper_bound - lower_bound) / k_2.h();
            STEP {
                py::object floor = ctx.global(k_math).attr(k_floor);
                lower_bound_value = floor(max(lower_vicinity, a - interval));
            }
            STEP {
                py::object ceil = ctx.global(k_math).attr(k_ceil);
                upper_bound_value = ceil(min(upper_vicinity, a + interval));
            }
        } else {
            STEP py::object a_sign = compare(a, k_0, Py_LT) ? k_minus_1.obj() : k_1.obj();
            STEP if (truth(getitem(config, k_global_range_for_continuous)) || equals(a, k_0)) {
                STEP py::object interval = percent * (upper_bound - lower_bound) / k_2.h();
                STEP lower_bound_value = max(lower_vicinity, a - interval);
                STEP upper_bound_value = min(upper_vicinity, a + interval);
            } else {
                STEP lower_bound_value = max(lower_vicinity, a * (k_1.h() - a_sign * percent));
                STEP upper_bound_value = min(upper_vicinity, a * (k_1.h() + a_sign * percent));
            }
        }
        STEP if (compare(lower_bound_value, upper_bound_value, Py_GT)) lower_bound_value = upper_bound_value;
        STEP setitem(optimizer_vicinity, column_name,
                     box_entry(a, lower_bound_value, upper_bound_value, k_constrained_variant));
    }
    return std::move(optimizer_vicinity);
}

}  // namespace

FunctionDef def_optimizer_range_helper = define_analysis<optimizer_range_helper>("optimizer_range_helper", {"a_datapoint", "vicinity_dict", "selected_columns", "invariant_features", "constrained_variant_features", "train_df", "config"}, __LINE__, {"optimizer_vicinity", "column_name", "a", "vicinity", "lower_bound", "upper_bound", "lower_vicinity", "upper_vicinity", "feature_type", "percent", "interval", "lower_bound_value", "upper_bound_value", "a_sign"});

}  // namespace tx
