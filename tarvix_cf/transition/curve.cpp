// The transition curve: actual against optimal probability.
#include "cfr_helper.h"

namespace tx {

namespace {

const Str k_plt{"plt"};
const Str k_np{"np"};
const Str k_figure{"figure"};
const Str k_scatter{"scatter"};
const Str k_xlabel{"xlabel"};
const Str k_ylabel{"ylabel"};
const Str k_title{"title"};
const Str k_grid{"grid"};
const Str k_plot{"plot"};
const Str k_arange{"arange"};
const Str k_xticks{"xticks"};
const Str k_yticks{"yticks"};
const Str k_mean{"mean"};
const Str k_var{"var"};
const Str k_legend{"legend"};
const Str k_show{"show"};

const Str k_red{"red"};
const Str k_blue{"blue"};
const Str k_green{"green"};
const Str k_dashed{"--"};
const Str k_both{"both"};
const Str k_unfavorable_label{"Unfavorable outcome"};
const Str k_favorable_label{"Favorable outcome"};
const Str k_line_label{"y=x line"};
const Str k_xlabel_text{"Actual probability"};
const Str k_ylabel_text{"Optimal probability"};
const Str k_title_text{"Transition curve - Probability of unfavorable outcome"};
const Str k_mean_text{"Mean Difference: "};
const Str k_variance_text{"Variance of Difference: "};
const Str k_three_decimals{".3f"};
const Str k_two_newlines{"\n\n"};

const Constant k_zero{[] { return py::int_(0); }};
const Constant k_one{[] { return py::int_(1); }};
const Constant k_20{[] { return py::int_(20); }};
const Constant k_0_7{[] { return py::float_(0.7); }};
const Constant k_0_5{[] { return py::float_(0.5); }};
const Constant k_1_05{[] { return py::float_(1.05); }};
const Constant k_0_05{[] { return py::float_(0.05); }};
const Constant k_figsize{[] { return py::object(py::make_tuple(12, 8)); }};

const KwNames kw_figsize{"figsize"};
const KwNames kw_scatter{"alpha", "s", "c", "label"};
const KwNames kw_line{"color", "linestyle", "linewidth", "label"};
const KwNames kw_fine_grid{"which", "linestyle", "linewidth"};

/// container[key]
py::object item(py::handle container, py::handle key) {
    return steal(PyObject_GetItem(container.ptr(), key.ptr()));
}

/// a == b as the object the comparison gives (an element-wise mask for a series).
py::object compare_equal(py::handle a, py::handle b) {
    return steal(PyObject_RichCompare(a.ptr(), b.ptr(), Py_EQ));
}

/// The two-point list [0, 1], made afresh for every call: the line keeps its data.
py::object zero_one() {
    py::list l(2);
    l[0] = k_zero.obj();
    l[1] = k_one.obj();
    return std::move(l);
}

/// text + format(value, ".3f")
py::object statistic_line(py::handle text, py::handle value) {
    py::object formatted = steal(PyObject_Format(value.ptr(), k_three_decimals.ptr()));
    return steal(PyUnicode_Concat(text.ptr(), formatted.ptr()));
}

py::object transition_curve_plot(Frame &ctx, py::handle df, py::handle x_column, py::handle y_column, py::handle color_column) {
    STEP call_kw(ctx.global(k_plt).attr(k_figure), {}, kw_figsize, {k_figsize});

    STEP py::object cond_unfavorable = compare_equal(item(df, color_column), k_one);
    STEP {
        py::object scatter = ctx.global(k_plt).attr(k_scatter);
        py::object xs = item(item(df, x_column), cond_unfavorable);
        py::object ys = item(item(df, y_column), cond_unfavorable);
        call_kw(scatter, {xs, ys}, kw_scatter, {k_0_7, k_20, k_red, k_unfavorable_label});
    }

    STEP py::object cond_favorable = compare_equal(item(df, color_column), k_zero);
    STEP {
        py::object scatter = ctx.global(k_plt).attr(k_scatter);
        py::object xs = item(item(df, x_column), cond_favorable);
        py::object ys = item(item(df, y_column), cond_favorable);
        call_kw(scatter, {xs, ys}, kw_scatter, {k_0_7, k_20, k_blue, k_favorable_label});
    }

    STEP ctx.global(k_plt).attr(k_xlabel)(k_xlabel_text.obj());
    STEP ctx.global(k_plt).attr(k_ylabel)(k_ylabel_text.obj());
    STEP ctx.global(k_plt).attr(k_title)(k_title_text.obj());
    STEP ctx.global(k_plt).attr(k_grid)(py::bool_(true));
    STEP {
        py::object plot = ctx.global(k_plt).attr(k_plot);
        py::object xs = zero_one();
        py::object ys = zero_one();
        call_kw(plot, {xs, ys}, kw_line, {k_green, k_dashed, k_one, k_line_label});
    }

    STEP py::object xticks = ctx.global(k_np).attr(k_arange)(k_zero.obj(), k_1_05.obj(), k_0_05.obj());
    STEP py::object yticks = ctx.global(k_np).attr(k_arange)(k_zero.obj(), k_1_05.obj(), k_0_05.obj());
    STEP ctx.global(k_plt).attr(k_xticks)(xticks);
    STEP ctx.global(k_plt).attr(k_yticks)(yticks);
    STEP call_kw(ctx.global(k_plt).attr(k_grid), {}, kw_fine_grid, {k_both, k_dashed, k_0_5});

    py::object diff;
    STEP {
        py::object xs = item(df, x_column);
        py::object ys = item(df, y_column);
        diff = steal(PyNumber_Subtract(xs.ptr(), ys.ptr()));
    }
    STEP py::object mean = ctx.global(k_np).attr(k_mean)(diff);
    STEP py::object variance = ctx.global(k_np).attr(k_var)(diff);

    STEP ctx.global(k_plt).attr(k_legend)();
    STEP ctx.global(k_plt).attr(k_show)();

    py::handle print(analysis_builtins.print);
    STEP print(statistic_line(k_mean_text, mean));
    STEP print(statistic_line(k_variance_text, variance));
    STEP print(k_two_newlines.obj());
    return py::none();
}

}  // namespace

FunctionDef def_transition_curve_plot = define_analysis<transition_curve_plot>("transition_curve_plot", {"df", "x_column", "y_column", "color_column"}, __LINE__, {"cond_unfavorable", "cond_favorable", "xticks", "yticks", "diff", "mean", "variance"});

}  // namespace tx
