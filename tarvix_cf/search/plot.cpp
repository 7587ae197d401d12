// Plot of the optimiser's path.
#include "cfr_helper.h"
#include "names.h"

namespace tx {

namespace {

const Constant k_figsize_8_6{[] { return py::object(py::make_tuple(8, 6)); }};

// Draws two figures in turn, each shown before the next starts: the objective value against the
// table's row labels, then one panel per selected column tracing that feature's value over the
// same labels.
py::object plot_optimization_helper(Frame &ctx, py::handle vicinity_dict, py::handle selected_columns, py::handle callback_df) {
    // The objective value per iteration.
    STEP; call_kw(ctx.global(id::plt).attr(id::figure), {}, kw::figsize, {k_figsize_8_6});
    STEP; ctx.global(id::plt).attr(id::plot)(callback_df.attr(id::index), callback_df[id::text_objective_value]);
    STEP; ctx.global(id::plt).attr(id::xlabel)(id::Iteration.h());
    STEP; ctx.global(id::plt).attr(id::ylabel)(id::text_Objective_Value.h());
    STEP; ctx.global(id::plt).attr(id::grid)(py::bool_(true));
    STEP; ctx.global(id::plt).attr(id::tight_layout)();
    STEP; ctx.global(id::plt).attr(id::show)();

    // One panel per feature, four to a row.
    STEP; Py_ssize_t num_features = PyObject_Length(selected_columns.ptr());
    if (num_features < 0) raise_pending();
    const Py_ssize_t num_cols = 4;
    // Rounds up to whole rows of four: 5 features give (5 + 3) / 4 = 2 rows, 8 panels.
    Py_ssize_t num_rows = (num_features + 3) / num_cols;
    py::object rows_obj = py::int_(num_rows);
    // Each row gets 4 units of height at a fixed width of 20, so 2 rows make a 20 by 8 figure.
    STEP; py::object figsize = py::make_tuple(num::n20.obj(), num::n4.h() * rows_obj);
    STEP; py::object subplots = call_kw(ctx.global(id::plt).attr(id::subplots), {rows_obj, py::int_(num_cols)},
                                       kw::figsize, {figsize});
    STEP; std::vector<py::object> fig_axes = unpack(subplots, 2);
    py::object axes = fig_axes[1];
    // A single row of panels comes back as one flat sequence: that is the grid's row.
    auto panel = [&](Py_ssize_t row, Py_ssize_t col) -> py::object {
        if (num_rows == 1) return axes[py::int_(col)];
        return axes[py::int_(row)][py::int_(col)];
    };

    STEP; py::object columns_iter = steal(PyObject_GetIter(selected_columns.ptr()));
    Py_ssize_t i = 0;
    while (PyObject *item = PyIter_Next(columns_iter.ptr())) {
        py::object column_name = steal(item);
        // Panels fill row by row: the sixth column (i = 5) goes to row 1, column 1.
        Py_ssize_t row = i / num_cols, col = i % num_cols;
        STEP; {
            py::object plot = panel(row, col).attr(id::plot);
            py::object index = callback_df.attr(id::index);
            py::object values = callback_df[column_name];
            // The legend shows the column's feature type, while the title set below shows the
            // column name.
            py::object label = vicinity_dict[column_name][id::feature_type];
            call_kw(plot, {index, values}, kw::label, {label});
        }
        STEP; panel(row, col).attr(id::set_xlabel)(id::Iteration.h());
        STEP; panel(row, col).attr(id::set_ylabel)(id::text_Feature_Value.h());
        STEP; panel(row, col).attr(id::set_title)(format_text(column_name));
        STEP; panel(row, col).attr(id::legend)();
        STEP; {
            py::object index = callback_df.attr(id::index);
            // Ticks run one per integer from the smallest to the largest label; arange stops
            // before its end, hence the + 1, so labels 1 to 5 give ticks 1, 2, 3, 4, 5.
            py::object first = py::reinterpret_borrow<py::object>(analysis_builtins.min)(index);
            py::object last = py::reinterpret_borrow<py::object>(analysis_builtins.max)(callback_df.attr(id::index));
            py::object ticks = ctx.global(id::np).attr(id::arange)(first, last + num::n1.h(), num::n1.h());
            panel(row, col).attr(id::set_xticks)(ticks);
        }
        ++i;
    }
    // PyIter_Next returns null both at the end and on an error, so a pending error is raised here
    // rather than taken as the end.
    if (PyErr_Occurred()) raise_pending();

    // Hides the grid cells left over after the last feature: with 5 features, cells 5, 6 and 7 are
    // switched off.
    for (Py_ssize_t j = num_features; j < num_rows * num_cols; ++j) {
        STEP; panel(j / num_cols, j % num_cols).attr(id::axis)(id::off.h());
    }
    STEP; ctx.global(id::plt).attr(id::tight_layout)();
    STEP; ctx.global(id::plt).attr(id::show)();
    return py::none();
}

}  // namespace

FunctionDef def_plot_optimization_helper = define_analysis<plot_optimization_helper>("plot_optimization_helper", {"vicinity_dict", "selected_columns", "callback_df"}, __LINE__,
    {"num_features", "num_rows", "num_cols", "fig", "axes", "i", "column_name", "row", "col"});

}  // namespace tx
