// Signature help: the first signature of the call at the cursor, in the
// editor's shape (label, raw documentation, parameters, active parameter).
#include "core/class_table.hpp"
#include "core/jedi_lock.hpp"
#include "kept/kept_inference.hpp"
#include "core/method_type.hpp"
#include "request.hpp"
#include "core/text.hpp"
#include "workspace/workspace.hpp"

namespace lsp {
namespace {

nb::object signature_result(nb::handle signatures, nb::handle active_param, nb::handle error) {
    return dict_of({{LSP_STR("signatures"), signatures},
                    {LSP_STR("activeSignature"), new_int(0)},
                    {LSP_STR("activeParameter"), active_param},
                    {LSP_STR("error"), error}});
}

nb::object empty_result(nb::handle error) {
    return signature_result(check(PyList_New(0)), new_int(0), error);
}

// The texts of a signature: (name, label from the parenthesis on, raw
// documentation, ((parameter name, description or None), ...)), the
// description None when empty or unreadable.
nb::object signature_texts(Call &c, nb::handle sig) {
    nb::object params = check(PyList_New(0));
    for_each(getattr(sig, LSP_STR("params")), [&](nb::handle p) {
        nb::object name = getattr(p, LSP_STR("name"));
        nb::object doc = none();
        guard_only(
            {PyExc_AttributeError, PyExc_TypeError},
            [&] {
                nb::object description = getattr(p, LSP_STR("description"));
                if (truthy(description))
                    doc = description;
            },
            [](nb::python_error &) {
                count_dropped("signature_help.cpp: a parameter description");
            });
        nb::object pair = check(PyTuple_Pack(2, name.ptr(), doc.ptr()));
        check_int(PyList_Append(params.ptr(), pair.ptr()));
    });
    nb::object label = call_self(c, Slot::format_signature, {sig});
    nb::object docstring = nb::borrow(LSP_STR(""));
    guard_only(
        {PyExc_AttributeError, PyExc_TypeError},
        [&] {
            nb::object raw = call_method(sig, LSP_STR("docstring"), {},
                                         {{LSP_STR("raw"), Py_True}});
            if (truthy(raw))
                docstring = raw;
        },
        [](nb::python_error &) { count_dropped("signature_help.cpp: a raw docstring"); });
    nb::object name = getattr(sig, LSP_STR("name"));
    nb::object param_tuple = check(PyList_AsTuple(params.ptr()));
    return check(PyTuple_Pack(4, name.ptr(), label.ptr(), docstring.ptr(), param_tuple.ptr()));
}

// The texts of the signature, kept with the inference state when they depend
// on library code alone.
nb::object cached_signature_texts(Call &c, nb::handle sig) {
    nb::object key = own_method(c, Slot::format_signature) ? kept_signature_key(sig) : nb::object();
    if (key.is_valid()) {
        nb::object texts = kept_signature_texts(key);
        if (texts.is_valid())
            return texts;
    }
    nb::object texts = signature_texts(c, sig);
    if (key.is_valid())
        kept_store_signature_texts(key, texts);
    return texts;
}

// [{"label": name} plus "documentation" when there is one, ...]
nb::object parameter_records(nb::handle params) {
    nb::object records = check(PyList_New(0));
    for_each(params, [&](nb::handle pair) {
        nb::object record = check(PyDict_New());
        set_item(record, LSP_STR("label"), nb::handle(PyTuple_GET_ITEM(pair.ptr(), 0)));
        nb::handle doc = PyTuple_GET_ITEM(pair.ptr(), 1);
        if (doc.ptr() != Py_None)
            set_item(record, LSP_STR("documentation"), doc);
        check_int(PyList_Append(records.ptr(), record.ptr()));
    });
    return records;
}

// Jedi's search for the call at the cursor (get_signature_details in
// jedi.api.helpers) steps back from each '(' that a parse error left as a
// child of an error node to the leaf before it, and finding that leaf scans
// the node's children up to the '(' with Python comparisons: a statement of n
// unclosed parentheses costs about n * n / 2 of them (`"len(" + "( " * 20000`
// took 11 s, 50,000 of them 71 s). The search below follows Jedi's over the
// same tree, in linear time, and counts those comparisons; past the budget
// (about a third of a second of Jedi's scanning) the request answers with an
// error instead of asking Jedi. A script without a parso tree (another Jedi,
// a stand-in) is asked as before.
constexpr Py_ssize_t call_search_budget = 5'000'000;

bool is_type(nb::handle node, PyObject *type) {
    return equals(getattr(node, LSP_STR("type")), type);
}

bool is_open_paren(nb::handle leaf) {
    return is_type(leaf, LSP_STR("operator")) &&
           equals(getattr(leaf, LSP_STR("value")), LSP_STR("("));
}

bool before(nb::handle pos_a, nb::handle pos_b, int op) {
    return check_int(PyObject_RichCompareBool(pos_a.ptr(), pos_b.ptr(), op)) != 0;
}

nb::object last_leaf(nb::object node) {
    for (;;) {
        PyObject *children = nullptr;
        if (check_int(PyObject_GetOptionalAttr(node.ptr(), LSP_STR("children"), &children)) == 0)
            return node;
        nb::object kids = nb::steal(children);
        if (length(kids) == 0)
            return node;
        node = check(PySequence_GetItem(kids.ptr(), -1));
    }
}

struct CallSearch {
    nb::handle pos;
    Py_ssize_t cost = 0;  // comparisons

    // _get_signature_details_from_error_node: whether it finds the call.
    bool in_error_node(nb::handle node) {
        nb::object children = as_list(getattr(node, LSP_STR("children")));
        for (Py_ssize_t i = PyList_GET_SIZE(children.ptr()) - 1; i > 0; --i) {
            nb::handle el = PyList_GET_ITEM(children.ptr(), i);
            if (!is_open_paren(el) || !before(getattr(el, LSP_STR("end_pos")), pos, Py_LE))
                continue;
            cost += i;
            if (cost > call_search_budget)
                return false;
            nb::object name = last_leaf(nb::borrow(PyList_GET_ITEM(children.ptr(), i - 1)));
            if (is_type(name, LSP_STR("name")))
                return true;
            nb::object parent = getattr(name, LSP_STR("parent"));
            if (parent.ptr() != Py_None &&
                (is_type(parent, LSP_STR("trailer")) || is_type(parent, LSP_STR("atom"))))
                return true;
        }
        return false;
    }

    // get_signature_details up to where it stops, counting.
    void run(nb::handle module) {
        // a position outside the text: Jedi refuses it with its own error
        nb::object leaf = guard_only(
            {PyExc_ValueError},
            [&] {
                return call_method(module, LSP_STR("get_leaf_for_position"), {pos},
                                   {{LSP_STR("include_prefixes"), Py_True}});
            },
            [](nb::python_error &) { return none(); });
        if (leaf.ptr() == Py_None)
            return;
        if (before(getattr(leaf, LSP_STR("start_pos")), pos, Py_GE)) {
            leaf = call_method(leaf, LSP_STR("get_previous_leaf"));
            if (leaf.ptr() == Py_None)
                return;
        }
        for (nb::object node = getattr(leaf, LSP_STR("parent")); node.ptr() != Py_None;
             node = getattr(node, LSP_STR("parent"))) {
            for (PyObject *stop : {LSP_STR("funcdef"), LSP_STR("classdef"), LSP_STR("decorated"),
                                   LSP_STR("async_stmt")})
                if (is_type(node, stop))
                    return;
            nb::object children = as_list(getattr(node, LSP_STR("children")));
            for (Py_ssize_t i = PyList_GET_SIZE(children.ptr()) - 1; i >= 0; --i) {
                nb::handle n = PyList_GET_ITEM(children.ptr(), i);
                if (is_type(n, LSP_STR("error_node")) &&
                    before(getattr(n, LSP_STR("start_pos")), pos, Py_LT) &&
                    (in_error_node(n) || cost > call_search_budget))
                    return;
            }
            Py_ssize_t n = PyList_GET_SIZE(children.ptr());
            bool trailer = is_type(node, LSP_STR("trailer")) && n > 0 &&
                           is_open_paren(PyList_GET_ITEM(children.ptr(), 0));
            bool decorator = is_type(node, LSP_STR("decorator")) && n > 2 &&
                             is_open_paren(PyList_GET_ITEM(children.ptr(), 2));
            if ((trailer || decorator) && !(leaf.ptr() == PyList_GET_ITEM(children.ptr(), n - 1) &&
                                            before(pos, getattr(leaf, LSP_STR("end_pos")), Py_GE)))
                return;
        }
    }
};

// The error text when Jedi's call search at the request's position would run
// past its budget, or a null object.
nb::object call_search_refusal(const Call &c, nb::handle script) {
    PyObject *tree = nullptr;
    if (check_int(PyObject_GetOptionalAttr(script.ptr(), LSP_STR("_module_node"), &tree)) == 0)
        return {};
    nb::object module = nb::steal(tree);
    nb::object pos = check(PyTuple_Pack(2, c.arg(arg_line).ptr(), c.arg(arg_column).ptr()));
    CallSearch search{pos};
    return guard_only(
        {PyExc_Exception},
        [&]() -> nb::object {
            search.run(module);
            if (search.cost <= call_search_budget)
                return {};
            return new_str("signature help gave up: too many unclosed parentheses before the "
                           "cursor");
        },
        [&](nb::python_error &e) -> nb::object {
            // not a tree this search knows: Jedi answers as it would
            log(c, LSP_DEBUG, LSP_STR("[LSP] Signature help: call search skipped: %s"),
                {exc_text(e)});
            return {};
        });
}

struct SignatureHelp : PositionBody {
    nb::object response, name, active_param, refusal;

    void jedi(JediStep &step) {
        Call &c = step.c;
        refusal = call_search_refusal(c, step.script);
        if (refusal.is_valid())
            return;
        nb::object signatures = step.ask(LSP_STR("get_signatures"));
        if (!truthy(signatures))
            return;
        nb::object sig = check(PySequence_GetItem(signatures.ptr(), 0));
        nb::object texts = cached_signature_texts(c, sig);
        name = nb::borrow(PyTuple_GET_ITEM(texts.ptr(), 0));
        nb::handle sig_label = PyTuple_GET_ITEM(texts.ptr(), 1);
        nb::handle docstring = PyTuple_GET_ITEM(texts.ptr(), 2);
        nb::object parameters = parameter_records(PyTuple_GET_ITEM(texts.ptr(), 3));
        nb::handle sig_name = truthy(name) ? name : nb::handle(LSP_STR("function"));

        nb::object record = check(PyDict_New());
        set_item(record, LSP_STR("label"), str_concat({sig_name, sig_label}));
        set_item(record, LSP_STR("documentation"), docstring);
        set_item(record, LSP_STR("parameters"), parameters);

        nb::object index = getattr(sig, LSP_STR("index"));
        active_param = index.ptr() != Py_None ? index : new_int(0);
        nb::object list = check(PyList_New(0));
        check_int(PyList_Append(list.ptr(), record.ptr()));
        response = signature_result(list, active_param, Py_None);
    }

    nb::object respond(Call &c) {
        if (refusal.is_valid()) {
            log(c, LSP_ERROR, LSP_STR("[LSP] Error in get_signature_help: %s"), {refusal});
            return empty_result(refusal);
        }
        if (!response.is_valid()) {
            log(c, LSP_DEBUG, LSP_STR("[LSP] No signatures found"));
            return empty_result(Py_None);
        }
        log(c, LSP_DEBUG, LSP_STR("[LSP] Signature help: %s, activeParam=%d"),
            {name, active_param});
        return response;
    }
};

const RequestRow signature_help_row{
    [](const Call &c) {
        log(c, LSP_DEBUG, LSP_STR("[LSP] Request: get_signature_help line=%d, column=%d, path=%s"),
            {c.arg(arg_line), c.arg(arg_column), c.arg(arg_path)});
    },
    [](const Call &c, nb::python_error &e) {
        return empty_result(log_failure(c, LSP_STR("[LSP] Error in get_signature_help: %s"), e));
    }};

nb::object get_signature_help(Call &c) { return request<SignatureHelp>(c, signature_help_row); }

nb::object stopped_signature_help() { return empty_result(stopped_text()); }

}  // namespace

const MethodDecl get_signature_help_decl{
    request_params(), "Dict[str, Any]",
    "Signature help for the call at `line` (1-based) and `column` (0-based) of `code`.\n\n"
    "Returns {\"signatures\": [one record] or [], \"activeSignature\": 0, \"activeParameter\": the "
    "parameter being typed, \"error\": None or the failure's text}.",
    get_signature_help, stopped_signature_help};

}  // namespace lsp
