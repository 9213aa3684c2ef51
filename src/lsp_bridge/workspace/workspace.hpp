// Preparation shared by the position-based requests (completion, signature
// help, hover): the value checks, the module sync, the script path and the
// Jedi script over the buffer.
#pragma once

#include "kept/kept_inference.hpp"
#include "core/method.hpp"

namespace lsp {

// The six request parameters, in declaration order.
enum RequestArg : std::size_t { arg_code, arg_line, arg_column, arg_path, arg_modules, arg_dirty };

// The parameter list every position-based request declares.
std::vector<Param> request_params();

// A module's file name text: str(name), an exact str even when __str__
// returns a subclass; the same object for an exact str.
nb::object module_text(nb::handle name);

// os.path.join(dir, text + ".py"): the file of the module named `text`
// (module_text) in the workspace directory `dir`.
nb::object module_path(const Call &c, nb::handle dir, nb::handle text);

// ValueError for line < 1, then for column < 0, then for a path longer than
// the system's path limit or with a component longer than its name limit.
void check_position(const Call &c);

// Writes the request's module maps into the workspace when either is
// non-empty, through self.sync_modules().
void sync_request_modules(const Call &c);

// How many sync_modules() and delete_module() calls have run, any bridge's
// (with the GIL held): a request whose Jedi step runs again after a wait
// outside the Jedi lock syncs its module maps again when this moved.
unsigned long long workspace_changes();

// The request's script over the buffer at <script path> with
// self._jedi_project: jedi.Script(code=..., path=..., project=...), or the
// same built on the kept inference state (`kept`). Call with the JediLock
// held. The second form also gives the project used.
nb::object make_script(const Call &c, KeptInference &kept);
nb::object make_script(const Call &c, KeptInference &kept, nb::object &project);
// The warm-up's script: jedi.Script(code=..., path=..., project=...) over
// the call's code at its path as given, with self._jedi_project (read now,
// into `project`); no kept state, no workspace path, nothing noted for idle
// warming. Call with the JediLock held.
nb::object make_fresh_script(const Call &c, nb::object &project);

// What a request's module sync and script saw (its module maps, its code;
// a null handle for what it did not carry) go to the one listener set at
// load (idle warming's warming_note, background/idle_warming.hpp); none set,
// they go nowhere.
using TextsSeen = void (*)(const Call &c, nb::handle code, nb::handle modules, nb::handle dirty);
void on_request_texts(TextsSeen listener);

// The request's position as keyword arguments for a Jedi query.
nb::object query(nb::handle script, PyObject *method, const Call &c);

// Logs the request's error line with the exception's text and returns it.
nb::object log_failure(const Call &c, PyObject *fmt, nb::python_error &e);

}  // namespace lsp
