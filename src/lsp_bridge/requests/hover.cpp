// Hover: markdown for the symbol under the cursor, built from Jedi's
// inference (compact or detailed, per the bridge's hover mode), falling back
// to Jedi's help lookup when inference finds nothing.
#include "core/class_table.hpp"
#include "core/jedi_lock.hpp"
#include "presentation.hpp"
#include "request.hpp"
#include "core/text.hpp"
#include "workspace/workspace.hpp"

namespace lsp {
namespace {

PyObject *separator() { return LSP_STR("\n\n---\n\n"); }

nb::object join_parts(nb::handle parts) { return check(PyUnicode_Join(separator(), parts.ptr())); }

nb::object hover_result(nb::handle contents, nb::handle error) {
    return dict_of({{LSP_STR("contents"), contents}, {LSP_STR("error"), error}});
}

nb::object markdown(nb::handle value) {
    return dict_of({{LSP_STR("kind"), LSP_STR("markdown")}, {LSP_STR("value"), value}});
}

// `obj.docstring()` as a part of its own when truthy; a failure drops it.
void add_docstring(nb::handle obj, nb::handle parts) {
    guard(
        [&] {
            nb::object doc = call_method(obj, LSP_STR("docstring"));
            if (truthy(doc))
                append(parts, doc);
        },
        [](nb::python_error &) { count_dropped("hover.cpp: add_docstring"); });
}

// Detailed mode: the block with the qualified name, then the documentation.
void add_detailed(Call &c, nb::handle definition, nb::handle parts) {
    add_detailed_block(c, definition, parts);
    add_docstring(definition, parts);
}

// One part list for every inferred definition, each formatted in the hover
// mode in force when its turn comes.
nb::object format_definitions(Call &c, nb::handle inferred) {
    nb::object parts = check(PyList_New(0));
    for_each(inferred, [&](nb::handle definition) {
        nb::object mode = getattr(c.self, LSP_STR("_hover_mode"));
        if (equals(mode, LSP_STR("compact"))) {
            nb::object compact = call_self(c, Slot::format_compact_hover, {definition});
            if (truthy(compact))
                append(parts, compact);
        } else {
            add_detailed(c, definition, parts);
        }
    });
    return parts;
}

// The help() entries as parts: "(description) name" or "name", each
// followed by its documentation.
nb::object format_help(nb::handle help_results) {
    nb::object parts = check(PyList_New(0));
    for_each(help_results, [&](nb::handle h) {
        nb::object block = help_block(h);
        if (block.is_valid())
            append(parts, block);
        add_docstring(h, parts);
    });
    return parts;
}

// All Jedi work happens under the lock; the log lines it decides are written
// afterwards, in the same order.
struct Hover : PositionBody {
    bool inferred_any = false;
    nb::object contents_str = none();
    nb::object definitions;
    nb::object help_value, help_error, help_count;

    void jedi(JediStep &step) {
        Call &c = step.c;
        nb::object inferred = step.ask(LSP_STR("infer"));
        inferred_any = truthy(inferred);
        if (inferred_any) {
            nb::object parts = format_definitions(c, inferred);
            if (PyList_GET_SIZE(parts.ptr()) > 0)
                contents_str = join_parts(parts);
            definitions = new_int(length(inferred));
        } else {
            guard(
                [&] {
                    nb::object help_results = step.ask(LSP_STR("help"));
                    if (!truthy(help_results))
                        return;
                    nb::object parts = format_help(help_results);
                    if (PyList_GET_SIZE(parts.ptr()) == 0)
                        return;
                    help_value = join_parts(parts);
                    help_count = new_int(length(help_results));
                },
                [&](nb::python_error &e) { help_error = exc_value(e); });
        }
    }

    nb::object respond(Call &c) {
        if (inferred_any) {
            log(c, LSP_DEBUG, LSP_STR("[LSP] Hover: found %d definitions"), {definitions});
            nb::object contents = truthy(contents_str) ? markdown(contents_str) : none();
            return hover_result(contents, Py_None);
        }
        log(c, LSP_DEBUG, LSP_STR("[LSP] infer() returned empty, trying help() as fallback"));
        if (help_value.is_valid()) {
            log(c, LSP_DEBUG, LSP_STR("[LSP] Hover (from help()): found %d results"), {help_count});
            return hover_result(markdown(help_value), Py_None);
        }
        if (help_error.is_valid())
            log(c, LSP_DEBUG, LSP_STR("[LSP] help() fallback failed: %s"), {help_error});
        log(c, LSP_DEBUG, LSP_STR("[LSP] No type information found for hover"));
        return hover_result(Py_None, Py_None);
    }
};

const RequestRow hover_row{
    [](const Call &c) {
        log(c, LSP_DEBUG, LSP_STR("[LSP] Request: get_hover line=%d, column=%d, path=%s"),
            {c.arg(arg_line), c.arg(arg_column), c.arg(arg_path)});
    },
    [](const Call &c, nb::python_error &e) {
        return hover_result(Py_None, log_failure(c, LSP_STR("[LSP] Error in get_hover: %s"), e));
    }};

nb::object get_hover(Call &c) { return request<Hover>(c, hover_row); }

nb::object stopped_hover() { return hover_result(Py_None, stopped_text()); }

}  // namespace

const MethodDecl get_hover_decl{
    request_params(), "Dict[str, Any]",
    "Markdown hover for the symbol at `line` (1-based) and `column` (0-based) of `code`.\n\n"
    "Returns {\"contents\": {\"kind\": \"markdown\", \"value\": ...} or None, \"error\": None or the "
    "failure's text}. Inference decides the parts, Jedi's help() stands in when it finds "
    "nothing.",
    get_hover, stopped_hover};

}  // namespace lsp
