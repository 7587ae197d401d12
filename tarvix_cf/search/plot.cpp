// Plot of the optimiser's path.
#include "cfr_helper.h"

namespace tx {

namespace {

const Str k_plt{"plt"};
const Str k_np{"np"};
const Str k_figure{"figure"};
const Str k_plot{"plot"};
const Str k_xlabel{"xlabel"};
const Str k_ylabel{"ylabel"};
const Str k_grid{"grid"};
const Str k_tight_layout{"tight_layout"};
const Str k_show{"show"};
const Str k_subplots{"subplots"};
const Str k_index{"index"};
const Str k_objective_value{"objective value"};
const Str k_Iteration{"Iteration"};
const Str k_Objective_Value{"Objective Value"};
const Str k_Feature_Value{"Feature Value"};
const Str k_feature_type{"feature_type"};
const Str k_set_xlabel{"set_xlabel"};
const Str k_set_ylabel{"set_ylabel"};
const Str k_set_title{"set_title"};
const Str k_legend{"legend"};
const Str k_set_xticks{"set_xticks"};
const Str k_arange{"arange"};
const Str k_axis{"axis"};
const Str k_off{"off"};
const Constant k_1{[] { return py::int_(1); }};
const Constant k_4{[] { return py::int_(4); }};
const Constant k_20{[] { return py::int_(20); }};
const Constant k_figsize_8_6{[] { return py::object(py::make_tuple(8, 6)); }};
const KwNames kw_figsize{"figsize"};
const KwNames kw_label{"label"};

py::object plot_optimization_helper(Frame &ctx, py::handle vicinity_dict, py::handle selected_columns, py::handle callback_df) {
    // The objective value per iteration.
    STEP call_kw(ctx.global(k_plt).attr(k_figure), {}, kw_figsize, {k_figsize_8_6});
    STEP ctx.global(k_plt).attr(k_plot)(callback_df.attr(k_index), callback_df[k_objective_value]);
    STEP ctx.global(k_plt).attr(k_xlabel)(k_Iteration.h());
    STEP ctx.global(k_plt).attr(k_ylabel)(k_Objective_Value.h());
    STEP ctx.global(k_plt).attr(k_grid)(py::bool_(true));
    STEP ctx.global(k_plt).attr(k_tight_layout)();
    STEP ctx.global(k_plt).attr(k_show)();

    // One panel per feature, four to a row.
    STEP Py_ssize_t num_features = PyObject_Length(selected_columns.ptr());
    if (num_features < 0) raise_pending();
    const Py_ssize_t num_cols = 4;
    Py_ssize_t num_rows = (num_features + 3) / num_cols;
    py::object rows_obj = py::int_(num_rows);
    STEP py::object figsize = py::make_tuple(k_20.obj(), k_4.h() * rows_obj);
    STEP py::object subplots = call_kw(ctx.global(k_plt).attr(k_subplots), {rows_obj, py::int_(num_cols)},
                                       kw_figsize, {figsize});
    STEP std::vector<py::object> fig_axes = unpack(subplots, 2);
    py::object axes = fig_axes[1];
    // A single row of panels comes back as one flat sequence: that is the grid's row.
    auto panel = [&](Py_ssize_t row, Py_ssize_t col) -> py::object {
        if (num_rows == 1) return axes[py::int_(col)];
        return axes[py::int_(row)][py::int_(col)];
    };

    STEP py::object columns_iter = steal(PyObject_GetIter(selected_columns.ptr()));
    Py_ssize_t i = 0;
    while (PyObject *item = PyIter_Next(columns_iter.ptr())) {
        py::object column_name = steal(item);
        Py_ssize_t row = i / num_cols, col = i % num_cols;
        STEP {
            py::object plot = panel(row, col).attr(k_plot);
            py::object index = callback_df.attr(k_index);
            py::object values = callback_df[column_name];
            py::object label = vicinity_dict[column_name][k_feature_type];
            call_kw(plot, {index, values}, kw_label, {label});
        }
        STEP panel(row, col).attr(k_set_xlabel)(k_Iteration.h());
        STEP panel(row, col).attr(k_set_ylabel)(k_Feature_Value.h());
        STEP panel(row, col).attr(k_set_title)(format_text(column_name));
        STEP panel(row, col).attr(k_legend)();
        STEP {
            py::object index = callback_df.attr(k_index);
            py::object first = py::reinterpret_borrow<py::object>(analysis_builtins.min)(index);
            py::object last = py::reinterpret_borrow<py::object>(analysis_builtins.max)(callback_df.attr(k_index));
            py::object ticks = ctx.global(k_np).attr(k_arange)(first, last + k_1.h(), k_1.h());
            panel(row, col).attr(k_set_xticks)(ticks);
        }
        ++i;
    }
    if (PyErr_Occurred()) raise_pending();

    for (Py_ssize_t j = num_features; j < num_rows * num_cols; ++j) {
        STEP panel(j / num_cols, j % num_cols).attr(k_axis)(k_off.h());
    }
    STEP ctx.global(k_plt).attr(k_tight_layout)();
    STEP ctx.global(k_plt).attr(k_show)();
    return py::none();
}

}  // namespace

FunctionDef def_plot_optimization_helper = define_analysis<plot_optimization_helper>("plot_optimization_helper", {"vicinity_dict", "selected_columns", "callback_df"}, __LINE__,
    {"num_features", "num_rows", "num_cols", "fig", "axes", "i", "column_name", "row", "col"});

}  // namespace tx
