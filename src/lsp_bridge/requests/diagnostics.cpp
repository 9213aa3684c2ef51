// Diagnostics: the syntax check, the pyflakes run with its report-line
// parser, and the unresolved-import check (import_check.cpp), merged into
// one list of editor markers with errors first.
#include "core/class_table.hpp"
#include "core/jedi_lock.hpp"
#include "diagnostics_marker.hpp"
#include "background/idle_warming.hpp"
#include "kept/kept_gc.hpp"
#include "core/method.hpp"
#include "workspace/workspace.hpp"
#include "request.hpp"

namespace lsp {
namespace {

// `a or b`
nb::object either(nb::object a, nb::handle b) { return truthy(a) ? a : nb::borrow(b); }

// ---------------------------------------------------------------------------
// Ordering: list.sort(key=lambda d: d.get("severity", 0), reverse=True),
// which is stable in its descending form too.

PyObject *severity_key(PyObject *, PyObject *entry) {
    // The sort calls this from C, so a C++ exception must not leave it; the boundary reports
    // failure as a null result instead. The key is returned as a new reference, which
    // PyDict_GetItemRef already supplies. An entry without a severity gets 0.
    return c_boundary<PyObject *>(nullptr, [&] {
        if (PyDict_CheckExact(entry)) {
            PyObject *value = nullptr;
            if (check_int(PyDict_GetItemRef(entry, LSP_STR("severity"), &value)))
                return value;
            return new_int(0).release().ptr();
        }
        return call_method(entry, LSP_STR("get"), {LSP_STR("severity"), new_int(0)})
            .release()
            .ptr();
    });
}

// The function object keeps a pointer to this definition and does not copy it, so the definition
// must outlive it and cannot be a local of sort_by_severity.
PyMethodDef severity_key_def = {"severity_key", severity_key, METH_O, nullptr};

// Sorts the list in place. Keys 1, 2, 1 become 2, 1, 1, and the two 1s keep the order in which
// they were appended, so findings of equal severity stay grouped by the check that made them.
void sort_by_severity(nb::handle diagnostics) {
    nb::object key = check(PyCFunction_New(&severity_key_def, nullptr));
    call_method(diagnostics, LSP_STR("sort"), {},
                {{LSP_STR("key"), key}, {LSP_STR("reverse"), Py_True}});
}

nb::object diagnostics_result(nb::handle diagnostics, nb::handle error) {
    return dict_of({{LSP_STR("diagnostics"), diagnostics}, {LSP_STR("error"), error}});
}

// ---------------------------------------------------------------------------
// The request

// The syntax check, then pyflakes (when available) and the import check on
// a buffer that parses; errors first. The collector's automatic collections
// wait while it runs (CollectorPause).
struct Diagnostics : RequestBody {
    using Scope = CollectorPause;

    // Gathers the markers of all checks into one list and sorts it once at the end. A syntax error
    // ends the checking early, so the list then holds that single marker.
    nb::object respond(Call &c) {
        nb::handle code = c.arg(0);
        nb::handle module_name = c.arg(1);
        nb::object diagnostics = check(PyList_New(0));
        // None has to be ruled out before the length is read, because PyUnicode_GET_LENGTH
        // requires a str. An empty name is treated like None.
        bool named = module_name.ptr() != Py_None && PyUnicode_GET_LENGTH(module_name.ptr()) > 0;
        // The same name goes to ast.parse and to pyflakes. A module "pkg.mod" is parsed as
        // "<pkg.mod>", an unnamed buffer as "<editor>".
        nb::object filename = named ? check(PyUnicode_FromFormat("<%U>", module_name.ptr()))
                                    : nb::borrow(LSP_STR("<editor>"));

        // IndentationError and TabError derive from SyntaxError, so they become markers as well.
        // The result tells whether the further checks may run.
        bool parsed = guard_only(
            {PyExc_SyntaxError},
            [&] {
                call_method(c.global(LSP_STR("ast")), LSP_STR("parse"), {code},
                            {{LSP_STR("filename"), filename}});
                return true;
            },
            [&](nb::python_error &e) {
                nb::handle err = e.value();
                nb::object lineno = either(getattr(err, LSP_STR("lineno")), new_int(1));
                nb::object offset = either(getattr(err, LSP_STR("offset")), new_int(1));
                nb::object msg = either(getattr(err, LSP_STR("msg")), LSP_STR("Syntax error"));
                // The marker is one column wide, from offset to offset + 1, and stays on the
                // error's starting line.
                append(diagnostics, marker(lineno, offset, lineno, add(offset, 1), msg,
                                           c.global(LSP_STR("MONACO_MARKER_SEVERITY_ERROR"))));
                log(c, LSP_DEBUG, LSP_STR("[LSP] Syntax error at line %d, col %d: %s"),
                    {lineno, offset, msg});
                return false;
            });

        if (parsed) {
            if (truthy(c.global(LSP_STR("PYFLAKES_AVAILABLE"))))
                check_int(PyList_Extend(diagnostics.ptr(),
                                        call_self(c, Slot::run_pyflakes, {code, filename}).ptr()));
            // The import check does not depend on pyflakes and runs without it. The list returned
            // by the call is a temporary that lives to the end of this statement, long enough for
            // PyList_Extend to copy its entries.
            check_int(PyList_Extend(
                diagnostics.ptr(),
                call_self(c, Slot::check_unresolved_imports, {code, module_name}).ptr()));
        }
        // Needed even though each check has an order of its own: run_pyflakes puts warnings before
        // errors, and the import findings come after both.
        sort_by_severity(diagnostics);
        return diagnostics_result(diagnostics, Py_None);
    }
};

const RequestRow diagnostics_row{
    [](const Call &c) {
        nb::handle code = c.arg(0);
        warming_note(c, code, nb::handle(), nb::handle());
        log(c, LSP_DEBUG, LSP_STR("[LSP] Request: get_diagnostics, code_length=%d"),
            {new_int(PyUnicode_GET_LENGTH(code.ptr()))});
    },
    [](const Call &c, nb::python_error &e) {
        // Markers found before the failure are not returned: the answer gets a new empty list
        // along with the error text.
        nb::object text = log_failure(c, LSP_STR("[LSP] Error in get_diagnostics: %s"), e);
        return diagnostics_result(check(PyList_New(0)), text);
    }};

nb::object get_diagnostics(Call &c) { return request<Diagnostics>(c, diagnostics_row); }

// ---------------------------------------------------------------------------
// Pyflakes

// str.strip() with no arguments.
nb::object stripped(nb::handle line) {
    PyObject *s = line.ptr();
    if (!PyUnicode_CheckExact(s))
        return call_method(line, LSP_STR("strip"));
    // For "  a b " and a newline, start stops at 2 and end at 5, which leaves "a b". On a line of
    // nothing but whitespace start runs up to end, the second loop does not begin, and the result
    // is empty; the message parser turns that into None.
    Py_ssize_t start = 0, end = PyUnicode_GET_LENGTH(s);
    while (start < end && Py_UNICODE_ISSPACE(PyUnicode_READ_CHAR(s, start)))
        ++start;
    while (end > start && Py_UNICODE_ISSPACE(PyUnicode_READ_CHAR(s, end - 1)))
        --end;
    return check(PyUnicode_Substring(s, start, end));
}

// Offers every line of a rewound report stream to self._parse_pyflakes_message.
void collect_reports(Call &c, nb::handle stream, PyObject *severity_name, nb::handle diagnostics) {
    // Writing left the stream's position at its end; without the rewind the loop below would read
    // no lines.
    call_method(stream, LSP_STR("seek"), {new_int(0)});
    for_each(stream, [&](nb::handle line) {
        nb::object text = stripped(line);
        // A report line does not carry its severity; that follows from the stream it was written
        // to, so the caller names the constant for the whole stream.
        nb::object diag = call_self(c, Slot::parse_pyflakes_message,
                                    {text, c.global(severity_name)});
        // Lines that are not reports come back as None and are passed over, so they do not end the
        // collection.
        if (truthy(diag))
            append(diagnostics, diag);
    });
}

nb::object run_pyflakes(Call &c) {
    // Created outside the guard so that it survives a failure. If collecting the errors fails, the
    // warnings already appended are still returned; if the pyflakes run itself fails, nothing has
    // been collected yet and the list is empty.
    nb::object diagnostics = check(PyList_New(0));
    guard(
        [&] {
            nb::object warning_stream = call_method(c.global(LSP_STR("io")), LSP_STR("StringIO"));
            nb::object error_stream = call_method(c.global(LSP_STR("io")), LSP_STR("StringIO"));
            // Pyflakes' Reporter takes the warning stream first and the error stream second.
            // Swapping them would give ordinary findings the error severity and failures the
            // warning severity.
            nb::object reporter = call_method(c.global(LSP_STR("pyflakes_reporter")),
                                              LSP_STR("Reporter"), {warning_stream, error_stream});
            call_method(c.global(LSP_STR("pyflakes_api")), LSP_STR("check"),
                        {c.arg(0), c.arg(1), reporter});
            collect_reports(c, warning_stream, LSP_STR("MONACO_MARKER_SEVERITY_WARNING"),
                            diagnostics);
            collect_reports(c, error_stream, LSP_STR("MONACO_MARKER_SEVERITY_ERROR"), diagnostics);
            log(c, LSP_DEBUG, LSP_STR("[LSP] Pyflakes returned %d diagnostics"),
                {new_int(PyList_GET_SIZE(diagnostics.ptr()))});
        },
        [&](nb::python_error &e) {
            log(c, LSP_WARNING, LSP_STR("[LSP] Pyflakes check failed: %s"), {exc_value(e)});
        });
    return diagnostics;
}

// Length of the name in re.match(r"^'([^']+)'", msg), or -1 without a match.
Py_ssize_t leading_name_length(const Call &c, nb::handle msg) {
    PyObject *s = msg.ptr();
    if (PyUnicode_Check(s)) {
        Py_ssize_t n = PyUnicode_GET_LENGTH(s);
        // The shortest text that can match is a quoted single character, three in all.
        if (n < 3 || PyUnicode_READ_CHAR(s, 0) != '\'')
            return -1;
        // The search starts behind the opening quote. A result of -1 means no closing quote, while
        // -2 means the search failed with a Python exception set, so that one must be thrown and
        // not taken for "no match".
        Py_ssize_t close = PyUnicode_FindChar(s, '\'', 1, n, 1);
        if (close == -2)
            throw nb::python_error();
        // The closing quote's index less one is the name's length: in "'os' imported but unused"
        // it stands at 3, so the length is 2. An empty pair of quotes has it at 1 and is no match,
        // as the pattern wants at least one character.
        return close > 1 ? close - 1 : -1;
    }
    // not text: what the pattern itself makes of it
    nb::object m = call_method(c.global(LSP_STR("re")), LSP_STR("match"),
                               {LSP_STR("^'([^']+)'"), msg});
    if (!truthy(m))
        return -1;
    return length(call_method(m, LSP_STR("group"), {new_int(1)}));
}

nb::object parse_pyflakes_message(Call &c) {
    nb::handle message = c.arg(0);
    nb::handle severity = c.arg(1);
    // Blank lines end here, before the pattern is tried.
    if (PyUnicode_GET_LENGTH(message.ptr()) == 0)
        return none();
    return guard(
        [&] {
            nb::object match = call_method(c.global(LSP_STR("PYFLAKES_MESSAGE_PATTERN")),
                                           LSP_STR("match"), {message});
            if (!truthy(match))
                return none();
            auto group = [&](long long i) {
                return call_method(match, LSP_STR("group"), {new_int(i)});
            };
            // The group is text, and PyNumber_Long parses it as int() does. Text it cannot parse
            // raises, which the handler below turns into None for this line.
            nb::object lineno = check(PyNumber_Long(group(2).ptr()));
            nb::object col_text = group(3);
            // The column is optional in a report line; without it the marker starts at column 1.
            nb::object colno = col_text.ptr() != Py_None ? check(PyNumber_Long(col_text.ptr()))
                                                         : new_int(1);
            nb::object msg = group(4);
            nb::object end_col = add(colno, 1);
            Py_ssize_t name_len = leading_name_length(c, msg);
            if (name_len >= 0)
                end_col = add(colno, name_len);
            return marker(lineno, colno, lineno, end_col, msg, severity);
        },
        [&](nb::python_error &e) {
            // A line that fails costs that line alone: the None returned here is skipped by
            // collect_reports, which goes on to the next.
            log(c, LSP_DEBUG, LSP_STR("[LSP] Failed to parse pyflakes message '%s': %s"),
                {message, exc_value(e)});
            return none();
        });
}

// ---------------------------------------------------------------------------

nb::object stopped_diagnostics() {
    return diagnostics_result(check(PyList_New(0)), stopped_text());
}

}  // namespace

const MethodDecl get_diagnostics_decl{
    {{"code", Kind::Str, false, "str"}, {"module_name", Kind::Str, true, "Optional[str]"}},
    "Dict[str, Any]",
    "Problem markers (Monaco's) for the buffer `code`.\n\n"
    "Its syntax error, or else its pyflakes findings "
    "(when pyflakes is installed) and its unresolved imports, errors first. Returns "
    "{\"diagnostics\": [...], \"error\": None}, or an empty list and the error text.",
    get_diagnostics,
    stopped_diagnostics};

const MethodDecl run_pyflakes_decl{
    {{"code", Kind::Str, false, "str"}, {"filename", Kind::Str, false, "str"}},
    "List[Dict[str, Any]]",
    "Pyflakes' findings for `code` as markers: warnings, then errors. A failed run is logged "
    "and yields what was collected.",
    run_pyflakes};

const MethodDecl parse_pyflakes_message_decl{
    {{"message", Kind::Str, false, "str"}, {"severity", Kind::Int, false, "int"}},
    "Optional[Dict[str, Any]]",
    "The marker for one pyflakes report line \"file:line[:col]: message\", or None for a "
    "line of another shape. A leading quoted name sets the marker's width.",
    parse_pyflakes_message};

}  // namespace lsp
