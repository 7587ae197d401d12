// Feature report: importances and point-biserial correlations shown as HTML.
#include "cfr_helper.h"
#include "names.h"

namespace tx {

namespace {

/// Whether reading the attribute succeeds; whatever the read raises counts as absence.
bool has_attribute(py::handle object, py::handle name) {
    PyObject *value = PyObject_GetAttr(object.ptr(), name.ptr());
    if (!value) {
        PyErr_Clear();
        return false;
    }
    Py_DECREF(value);
    return true;
}

/// `frame.to_html(escape=True)`: cell text and labels reach the page as text, never as
/// markup, whatever the workbook holds.
py::object escaped_html(py::handle frame) {
    return call_kw(frame.attr(id::to_html), {}, kw::escape, {py::handle(Py_True)});
}

/// Number of newline characters in the texts of `values` (other values hold none).
Py_ssize_t count_newlines(py::handle values) {
    Py_ssize_t total = 0;
    Py_ssize_t n = PyList_GET_SIZE(values.ptr());
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject *value = PyList_GET_ITEM(values.ptr(), i);
        if (!PyUnicode_Check(value)) continue;
        Py_ssize_t found = PyUnicode_Count(value, id::text_empty2.ptr(), 0, PY_SSIZE_T_MAX);
        if (found < 0) raise_pending();
        total += found;
    }
    return total;
}

/// Whether some text of `values` holds the character `code`.
bool any_text_holds(py::handle values, Py_UCS4 code) {
    Py_ssize_t n = PyList_GET_SIZE(values.ptr());
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject *value = PyList_GET_ITEM(values.ptr(), i);
        if (!PyUnicode_Check(value)) continue;
        Py_ssize_t at = PyUnicode_FindChar(value, code, 0, PyUnicode_GET_LENGTH(value), 1);
        if (at == -2) raise_pending();
        if (at >= 0) return true;
    }
    return false;
}

/// The escaped HTML of `shown` (the first rows of the frame, whose column `insight_col`
/// already holds "<br>" for every newline) in which the newlines of `source` (that
/// column's text before the replacement, same rows) show as line breaks.
///
/// The newlines are first turned into a private-use character that nothing else in the
/// table holds, the table is rendered with escaping, and only that character becomes a
/// live "<br>". A "<br>" that was text in the workbook stays text.
py::object html_with_line_breaks(py::handle shown, py::handle insight_col, py::handle source) {
    py::object values = source.attr(id::tolist)();
    if (!PyList_Check(values.ptr())) return escaped_html(shown);
    Py_ssize_t breaks = count_newlines(values);
    if (breaks == 0) return escaped_html(shown);
    py::object str_accessor = source.attr(id::str);
    for (Py_UCS4 code = 0xE000; code <= 0xF8FF; ++code) {
        if (any_text_holds(values, code)) continue;
        py::object marker = steal(PyUnicode_FromOrdinal(static_cast<int>(code)));
        setitem(shown, insight_col, str_accessor.attr(id::replace)(id::text_empty2.obj(), marker));
        py::object html = escaped_html(shown);
        if (!PyUnicode_Check(html.ptr())) break;
        // Every occurrence must be one of ours; otherwise the character came from another
        // cell or a label, and the next one is tried.
        Py_ssize_t found = PyUnicode_Count(html.ptr(), marker.ptr(), 0, PY_SSIZE_T_MAX);
        if (found < 0) raise_pending();
        if (found == breaks)
            return steal(PyUnicode_Replace(html.ptr(), marker.ptr(), id::text_br.ptr(), -1));
    }
    // No free character (or a renderer that returns no text): the breaks show as text.
    setitem(shown, insight_col, source.attr(id::str).attr(id::replace)(id::text_empty2.obj(), id::text_br.obj()));
    return escaped_html(shown);
}

py::object display_df(Frame &ctx, py::handle df, py::handle insight_col) {
    STEP; if (!insight_col.is_none()) {
        // The caller's frame is changed in place: its newlines become "<br>".
        STEP; py::object source = getitem(df, insight_col);
        STEP; setitem(df, insight_col, source.attr(id::str).attr(id::replace)(id::text_empty2.obj(), id::text_br.obj()));
        STEP; py::object display = ctx.global(id::display);
        STEP; py::object HTML = ctx.global(id::HTML);
        STEP; py::object shown = df.attr(id::head)(num::n10.obj());
        STEP; py::object html = html_with_line_breaks(shown, insight_col, source.attr(id::head)(num::n10.obj()));
        STEP; display(HTML(html));
    } else {
        STEP; py::object display = ctx.global(id::display);
        STEP; py::object HTML = ctx.global(id::HTML);
        STEP; display(HTML(escaped_html(df)));
    }
    return py::none();
}

py::object corr_helper(Frame &ctx, py::handle train_file, py::handle outcome, py::handle selected_columns, py::handle model_info) {
    STEP; py::object train_df = ctx.global(id::pd).attr(id::read_excel)(train_file);
    STEP; py::list correlation_list;
    STEP; py::list p_value_list;
    STEP; py::object columns = steal(PyObject_GetIter(selected_columns.ptr()));
    for (;;) {
        STEP; py::object column_name = next_item(columns);
        if (!column_name) break;
        STEP; py::object pointbiserialr = ctx.global(id::pointbiserialr);
        STEP; py::object feature = getitem(train_df, column_name);
        STEP; py::object target = getitem(train_df, outcome);
        STEP; std::vector<py::object> result = unpack(pointbiserialr(feature, target), 2);
        py::object &correlation = result[0], &p_value = result[1];
        STEP; correlation_list.attr(id::append)(correlation);
        STEP; p_value_list.attr(id::append)(p_value);
    }
    STEP; py::object clf = getitem(model_info, id::clf);
    // Without importances (logistic regression) the table is never made, and showing it
    // fails below.
    py::object df_feature_importances;
    STEP; if (has_attribute(clf, id::feature_importances)) {
        STEP; py::object importances = clf.attr(id::feature_importances);
        STEP; py::dict table;
        table[id::Feature.h()] = selected_columns;
        table[id::Importance.h()] = importances;
        table[id::text_Correlation_coefficient.h()] = correlation_list;
        table[id::text_P_value.h()] = p_value_list;
        STEP; df_feature_importances = ctx.global(id::pd).attr(id::DataFrame)(table);
        STEP; df_feature_importances = call_kw(df_feature_importances.attr(id::sort_values), {}, kw::by_ascending,
                                              {id::Importance, py::handle(Py_False)});
    }
    STEP; borrow(analysis_builtins.print)(id::text_empty2.obj());
    STEP; py::object show = ctx.global(id::display_df);
    if (!df_feature_importances) unbound_local("df_feature_importances");
    show(df_feature_importances);
    STEP; borrow(analysis_builtins.print)(id::text_empty2.obj());
    return py::none();
}

}  // namespace

FunctionDef def_display_df = define_analysis<display_df>("display_df", {"df", "insight_col"}, __LINE__);
FunctionDef def_corr_helper = define_analysis<corr_helper>("corr_helper", {"train_file", "outcome", "selected_columns", "model_info"}, __LINE__, {"train_df", "correlation_list", "p_value_list", "column_name", "correlation", "p_value", "clf", "importances", "df_feature_importances"});

}  // namespace tx
