// The completion documentation cache: the "detail" and "documentation" texts
// of completion candidates defined in library files, kept across requests
// while those files are unchanged.
#pragma once

#include "core/method.hpp"

#include <memory>

namespace lsp {

class KeptInference;  // kept_inference.hpp

// What an item takes from its candidate beyond the name: the candidate's
// type, and the two optional texts (an invalid object is a key the item does
// not get).
struct ItemTexts {
    nb::object type;
    nb::object detail;
    nb::object documentation;
    // the type was read after the request's inference budget ran out: a
    // request that reads it first reads more, so it is not stored
    bool type_cut = false;
};

// One completion request's use of the cache. Construct it, and call every
// member, with the JediLock held. Nothing here raises an ordinary exception:
// whatever cannot be read makes a candidate (or the request) uncached.
class DocCacheRequest {
public:
    // `script` is the request's Jedi script, built with `project`.
    DocCacheRequest(const Call &c, nb::handle script, nb::handle project);
    ~DocCacheRequest();
    DocCacheRequest(const DocCacheRequest &) = delete;
    DocCacheRequest &operator=(const DocCacheRequest &) = delete;

    // True with `out` set when the candidate's type and texts are cached and
    // still valid. `type` is the type already read, or an invalid handle; a
    // cached type must equal it. On a miss the candidate becomes the one
    // add() refers to.
    bool find(nb::handle completion, nb::handle name, nb::handle type, ItemTexts &out);
    // Offers the type and texts just read, without failure, for the
    // candidate of the last find() that missed.
    void add(const ItemTexts &texts);
    // Whether add() can store the candidate of the last find().
    bool storing() const;
    // The candidates of this request that missed so far.
    unsigned long long misses() const;
    // The next miss looks at the file on disk again (after the documentation
    // workers wrote the rest of the list).
    void read_again();
    // Reads which files the offered texts depend on: call after the last
    // item, before `kept` lets go of the request's modules.
    void collect();
    // Then stores what was offered, unless library names read in the
    // request may depend on workspace modules: `kept` (finished) knows
    // whether library code reached workspace code; a request it did not
    // follow stores nothing once Jedi loaded a workspace module.
    void commit(const KeptInference &kept);

private:
    struct State;
    std::unique_ptr<State> s_;
};

// A module copy's cache, empty and on; it records the Jedi internals the
// cache relies on as they are now (those that do not hold leave the cache
// uncached for what needs them). Held in the copy's state (module_state.hpp).
DocCache *make_doc_cache();
int traverse_doc_cache(const DocCache *d, visitproc visit, void *arg);
void delete_doc_cache(DocCache *d);

// How many entries the cache has stored so far.
unsigned long long doc_cache_stores(const DocCache *d);
// How many times requests read the cache on disk again, every copy's.
unsigned long long doc_cache_rereads();
// Whether documentation workers write the cache on disk now, as the check
// set at load says (idle warming's warming_pooled,
// background/idle_warming.hpp); none set, they do not. A request whose
// lookup missed reads the file again only while they do.
void on_doc_workers_check(bool (*writing)());

// The module's private `_completion_doc_cache(enabled=None, *, clear=False,
// capacity=0)` for tests and benchmarks: switches the copy's cache on or
// off, empties it, bounds it, and reports its state.
nb::object make_doc_cache_control(nb::handle module);

}  // namespace lsp
