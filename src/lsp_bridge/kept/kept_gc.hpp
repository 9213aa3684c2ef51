// Full collections and the kept inference state. A kept state (with Jedi's
// and parso's caches beside it) is millions of long-lived objects that every
// full collection would traverse again, a pause of a second or more inside
// whichever request allocates at that moment. While a kept state lives,
// each full collection therefore ends by freezing what survived it
// (gc.freeze(): the objects alive right after a full collection, so no
// garbage cycle is frozen), and later full collections traverse only what
// came after. When the state is replaced or released, everything frozen goes
// back to the oldest generation (gc.unfreeze()), so the old state's cycles
// are collected; the idle worker then runs one full collection at an idle
// moment, which also freezes the new state. Process-wide, like the state.
//
// Between freezes, what requests allocate and keep alive across the young
// collections reaches the oldest generation, and the collector's own full
// collection (after ten young ones) traverses it all at once inside
// whichever request allocates then: 70-80 thousand objects, 100 ms and more,
// in a typing session on a big buffer. While the state is frozen, that is
// collected (and frozen) in smaller pieces instead: at a quiet moment after
// a request (the idle worker) once it holds tidy_quiet objects, and at the
// end of a request once it holds tidy_request. What later freezes add is
// partly garbage soon after (a buffer's parse, replaced at the next key),
// kept until a thaw: tidying stops once its own freezes took half of what
// the state's first one did, and once all later freezes added more than
// that first one, the idle worker unfreezes, collects and freezes again.
#pragma once

#include "core/method.hpp"

namespace lsp {

// From the kept layer, with the GIL held: a state was made; a state is
// being dropped (before its references go).
void kept_gc_state_made();
void kept_gc_state_dropped();

// For the idle worker: whether a full collection now would free a replaced
// state's cycles, freeze a state not frozen yet or refreeze one; and that
// collection.
bool kept_gc_collect_due();
void kept_gc_collect();

// Tidying, with the GIL held, never throwing: at the end of a request (its
// thread), and at a quiet moment after one (the idle worker). Each collects
// when the generations hold enough; the quiet one returns whether it did.
void kept_gc_request_end();
bool kept_gc_tidy_quiet();
// After a warming step (the idle worker, still idle): the state's first
// freeze when it is due, or a collection from after_step objects, not
// bounded by the tidying's budget.
void kept_gc_after_step();

// For a diagnostics run, with the GIL held: the collector's automatic
// collections paused while it runs (gc.disable()), then one young
// collection. The syntax check, pyflakes and the import check each parse the
// buffer (about 10^5 objects for a module of a few thousand lines, alive
// until the run ends, pyflakes linking every node to its parent): young
// collections traversed and promoted them, and the full collection after
// them traversed them again inside the request, 100-400 ms next to a kept
// state. Paused, the trees are garbage in the youngest generation by the
// end, and one young collection frees them. Nothing while the collector is
// off (gc.disable()) or this is switched off; nested runs (other threads)
// resume it when the last ends. Never throws.
class CollectorPause {
public:
    CollectorPause();
    ~CollectorPause();
    CollectorPause(const CollectorPause &) = delete;
    CollectorPause &operator=(const CollectorPause &) = delete;

private:
    bool paused_ = false;
};

// In a forked child: pauses of runs on threads the child does not have end.
void kept_gc_after_fork();

// At load: adds the callback to gc.callbacks (once for the process), reads
// LSP_BRIDGE_KEPT_GC ("0" turns it off) and returns the module's private
// `_kept_gc(enabled=None, *, tidy=None, pause=None)` for tests and benchmarks.
nb::object make_kept_gc_control();

}  // namespace lsp
