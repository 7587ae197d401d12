// The transition curve: actual against optimal probability.
#include "cfr_helper.h"
#include "names.h"

namespace tx {

namespace {

// Marker transparency 0.7 and grid line width 0.5.
const Constant k_0_7{[] { return py::float_(0.7); }};
const Constant k_0_5{[] { return py::float_(0.5); }};
// np.arange(0, 1.05, 0.05) yields the 21 ticks 0.0 to 1.0; the stop value is excluded, so 1.0 is
// still reached.
const Constant k_1_05{[] { return py::float_(1.05); }};
const Constant k_0_05{[] { return py::float_(0.05); }};
// Figure size 12 by 8 inches.
const Constant k_figsize{[] { return py::object(py::make_tuple(12, 8)); }};

/// a == b as the object the comparison gives (an element-wise mask for a series).
py::object compare_equal(py::handle a, py::handle b) {
    // Python's ==, so a pandas series gives an element-wise boolean mask rather than a single
    // bool.
    return steal(PyObject_RichCompare(a.ptr(), b.ptr(), Py_EQ));
}

/// The two-point list [0, 1], made afresh for every call: the line keeps its data.
py::object zero_one() {
    py::list l(2);
    l[0] = num::n0.obj();
    l[1] = num::n1.obj();
    return std::move(l);
}

/// text + format(value, ".3f")
py::object statistic_line(py::handle text, py::handle value) {
    // Format spec ".3f". For example, 0.12345 becomes "0.123" after the label text.
    py::object formatted = steal(PyObject_Format(value.ptr(), id::text_n3f.ptr()));
    return steal(PyUnicode_Concat(text.ptr(), formatted.ptr()));
}

// Scatters the y column against the x column, one colour per outcome class, with a y = x reference
// line. It then shows the figure and prints the mean and variance of x minus y.
py::object transition_curve_plot(Frame &ctx, py::handle df, py::handle x_column, py::handle y_column, py::handle color_column) {
    STEP; call_kw(ctx.global(id::plt).attr(id::figure), {}, kw::figsize, {k_figsize});

    // Rows whose color_column is 1 are drawn red as unfavorable and rows equal to 0 are drawn
    // blue. Rows with any other value are not plotted but still count in the statistics below.
    STEP; py::object cond_unfavorable = compare_equal(getitem(df, color_column), num::n1);
    STEP; {
        py::object scatter = ctx.global(id::plt).attr(id::scatter);
        py::object xs = getitem(getitem(df, x_column), cond_unfavorable);
        py::object ys = getitem(getitem(df, y_column), cond_unfavorable);
        call_kw(scatter, {xs, ys}, kw::alpha_s_c_label, {k_0_7, num::n20, id::red, id::text_Unfavorable_outcome});
    }

    STEP; py::object cond_favorable = compare_equal(getitem(df, color_column), num::n0);
    STEP; {
        py::object scatter = ctx.global(id::plt).attr(id::scatter);
        py::object xs = getitem(getitem(df, x_column), cond_favorable);
        py::object ys = getitem(getitem(df, y_column), cond_favorable);
        call_kw(scatter, {xs, ys}, kw::alpha_s_c_label, {k_0_7, num::n20, id::blue, id::text_Favorable_outcome});
    }

    STEP; ctx.global(id::plt).attr(id::xlabel)(id::text_Actual_probability.obj());
    STEP; ctx.global(id::plt).attr(id::ylabel)(id::text_Optimal_probability.obj());
    STEP; ctx.global(id::plt).attr(id::title)(id::text_Transition_curve_Probability_of_unfavorable_outcome.obj());
    STEP; ctx.global(id::plt).attr(id::grid)(py::bool_(true));
    STEP; {
        py::object plot = ctx.global(id::plt).attr(id::plot);
        py::object xs = zero_one();
        py::object ys = zero_one();
        // The diagonal from (0, 0) to (1, 1); points on it have equal actual and optimal
        // probability.
        call_kw(plot, {xs, ys}, kw::color_linestyle_linewidth_label, {id::green, id::text_empty4, num::n1, id::text_y_x_line});
    }

    STEP; py::object xticks = ctx.global(id::np).attr(id::arange)(num::n0.obj(), k_1_05.obj(), k_0_05.obj());
    STEP; py::object yticks = ctx.global(id::np).attr(id::arange)(num::n0.obj(), k_1_05.obj(), k_0_05.obj());
    STEP; ctx.global(id::plt).attr(id::xticks)(xticks);
    STEP; ctx.global(id::plt).attr(id::yticks)(yticks);
    STEP; call_kw(ctx.global(id::plt).attr(id::grid), {}, kw::which_linestyle_linewidth, {id::both, id::text_empty4, k_0_5});

    py::object diff;
    STEP; {
        py::object xs = getitem(df, x_column);
        py::object ys = getitem(df, y_column);
        // Element-wise x minus y over all rows. A positive mean means the actual probability lies
        // above the optimal one on average.
        diff = steal(PyNumber_Subtract(xs.ptr(), ys.ptr()));
    }
    STEP; py::object mean = ctx.global(id::np).attr(id::mean)(diff);
    STEP; py::object variance = ctx.global(id::np).attr(id::var)(diff);

    // The legend is created after all labelled artists and before show, so it lists both scatters
    // and the line.
    STEP; ctx.global(id::plt).attr(id::legend)();
    STEP; ctx.global(id::plt).attr(id::show)();

    py::handle print(analysis_builtins.print);
    // Printed only after plt.show returns.
    STEP; print(statistic_line(id::text_Mean_Difference, mean));
    STEP; print(statistic_line(id::text_Variance_of_Difference, variance));
    STEP; print(id::text_empty5.obj());
    return py::none();
}

}  // namespace

FunctionDef def_transition_curve_plot = define_analysis<transition_curve_plot>("transition_curve_plot", {"df", "x_column", "y_column", "color_column"}, __LINE__, {"cond_unfavorable", "cond_favorable", "xticks", "yticks", "diff", "mean", "variance"});

}  // namespace tx
