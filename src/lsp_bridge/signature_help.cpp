// Signature help: the first signature of the call at the cursor, in the
// editor's shape (label, raw documentation, parameters, active parameter).
#include "class_table.hpp"
#include "text.hpp"
#include "workspace.hpp"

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

// {"label": name} plus "documentation" when the parameter's description is
// non-empty and readable.
nb::object parameter_records(nb::handle sig) {
    nb::object records = check(PyList_New(0));
    for_each(getattr(sig, LSP_STR("params")), [&](nb::handle p) {
        nb::object record = check(PyDict_New());
        set_item(record, LSP_STR("label"), getattr(p, LSP_STR("name")));
        guard_only(
            {PyExc_AttributeError, PyExc_TypeError},
            [&] {
                nb::object description = getattr(p, LSP_STR("description"));
                if (truthy(description))
                    set_item(record, LSP_STR("documentation"), description);
            },
            [](nb::python_error &) {});
        check_int(PyList_Append(records.ptr(), record.ptr()));
    });
    return records;
}

nb::object get_signature_help(Call &c) {
    log(c, LSP_DEBUG, LSP_STR("[LSP] Request: get_signature_help line=%d, column=%d, path=%s"),
        {c.arg(arg_line), c.arg(arg_column), c.arg(arg_path)});
    return guard(
        [&]() -> nb::object {
            check_position(c);
            sync_request_modules(c);

            nb::object response, name, active_param;
            {
                JediLock lock;
                KeptInference kept;
                nb::object script = make_script(c, kept);
                nb::object signatures = query(script, LSP_STR("get_signatures"), c);
                if (truthy(signatures)) {
                    nb::object sig = check(PySequence_GetItem(signatures.ptr(), 0));
                    nb::object parameters = parameter_records(sig);
                    nb::object sig_label = call_self(c, Slot::format_signature, {sig});
                    nb::object docstring = nb::borrow(LSP_STR(""));
                    guard_only(
                        {PyExc_AttributeError, PyExc_TypeError},
                        [&] {
                            nb::object raw = call_method(sig, LSP_STR("docstring"), {},
                                                         {{LSP_STR("raw"), Py_True}});
                            if (truthy(raw))
                                docstring = raw;
                        },
                        [](nb::python_error &) {});
                    name = getattr(sig, LSP_STR("name"));
                    nb::handle sig_name = truthy(name) ? name : nb::handle(LSP_STR("function"));

                    nb::object record = check(PyDict_New());
                    set_item(record, LSP_STR("label"),
                             str_concat({sig_name, sig_label}));
                    set_item(record, LSP_STR("documentation"), docstring);
                    set_item(record, LSP_STR("parameters"), parameters);

                    nb::object index = getattr(sig, LSP_STR("index"));
                    active_param = index.ptr() != Py_None ? index : new_int(0);
                    nb::object list = check(PyList_New(0));
                    check_int(PyList_Append(list.ptr(), record.ptr()));
                    response = signature_result(list, active_param, Py_None);
                }
                kept.finish();
            }

            if (!response.is_valid()) {
                log(c, LSP_DEBUG, LSP_STR("[LSP] No signatures found"));
                return empty_result(Py_None);
            }
            log(c, LSP_DEBUG, LSP_STR("[LSP] Signature help: %s, activeParam=%d"),
                {name, active_param});
            return response;
        },
        [&](nb::python_error &e) {
            return empty_result(
                log_failure(c, LSP_STR("[LSP] Error in get_signature_help: %s"), e));
        });
}

nb::object stopped_signature_help() { return empty_result(stopped_text()); }

}  // namespace

const MethodDecl get_signature_help_decl{
    request_params(),
    "Dict[str, Any]",
    "Signature help for the call at `line` (1-based) and `column` (0-based): "
    "{\"signatures\": [one record] or [], \"activeSignature\": 0, \"activeParameter\": the "
    "parameter being typed, \"error\": None or the failure's text}.",
    get_signature_help,
    stopped_signature_help};

}  // namespace lsp
