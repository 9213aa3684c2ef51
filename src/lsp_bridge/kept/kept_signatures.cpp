// Signature texts kept with the state (kept_inference.hpp): those of an
// unbound plain function of a library module, for the state's life.
//
// Jedi internals relied on (checked by verify()): api.classes.Signature
// ._signature, a TreeSignature's is_bound, value and _function_value,
// FunctionValue.tree_node and NodeOrLeaf.get_root_node() (the function's
// module, by its tree's root).
#include "kept_inference.hpp"
#include "kept_layer.hpp"
#include "kept_memo.hpp"

namespace lsp {

using namespace kept;

namespace {

nb::object signature_key(Layer &L, nb::handle sig) {
    if (!L.sig_classes.is_valid()) {
        nb::object api = getattr(import("jedi.api.classes"), LSP_STR("Signature"));
        nb::object tree = getattr(import("jedi.inference.signature"), LSP_STR("TreeSignature"));
        nb::object function = getattr(import("jedi.inference.value.function"),
                                      LSP_STR("FunctionValue"));
        L.sig_classes = check(PyTuple_Pack(3, api.ptr(), tree.ptr(), function.ptr()));
    }
    PyObject *api_signature = PyTuple_GET_ITEM(L.sig_classes.ptr(), 0);
    PyObject *tree_signature = PyTuple_GET_ITEM(L.sig_classes.ptr(), 1);
    PyObject *function_value = PyTuple_GET_ITEM(L.sig_classes.ptr(), 2);
    if (Py_TYPE(sig.ptr()) != reinterpret_cast<PyTypeObject *>(api_signature))
        return nb::object();
    nb::object s = getattr(sig, LSP_STR("_signature"));
    if (Py_TYPE(s.ptr()) != reinterpret_cast<PyTypeObject *>(tree_signature) ||
        getattr(s, LSP_STR("is_bound")).ptr() != Py_False)
        return nb::object();
    nb::object value = getattr(s, LSP_STR("value"));
    if (Py_TYPE(value.ptr()) != reinterpret_cast<PyTypeObject *>(function_value) ||
        getattr(s, LSP_STR("_function_value")).ptr() != value.ptr())
        return nb::object();
    nb::object node = getattr(value, LSP_STR("tree_node"));
    nb::object root = call_method(node, LSP_STR("get_root_node"));
    if (!L.library_roots.count(root.ptr()))
        return nb::object();
    return node;
}

}  // namespace

// A signature the checks cannot read is not kept.
nb::object kept_signature_key(nb::handle sig) {
    Layer &L = layer();
    if (!L.in_use || !L.state.is_valid() || !request_log().on || request_log().exhausted)
        return nb::object();
    return guard([&] { return signature_key(L, sig); },
                 [](nb::python_error &) { return nb::object(); });
}

nb::object kept_signature_texts(nb::handle key) {
    Layer &L = layer();
    auto it = L.signature_texts.find(key.ptr());
    if (it == L.signature_texts.end())
        return nb::object();
    ++L.signature_hits;
    return it->second.second;
}

void kept_store_signature_texts(nb::handle key, nb::handle texts) {
    Layer &L = layer();
    if (L.in_use && L.state.is_valid() && request_log().on && !request_log().exhausted)
        L.signature_texts.emplace(key.ptr(), std::make_pair(nb::borrow(key), nb::borrow(texts)));
}

}  // namespace lsp
