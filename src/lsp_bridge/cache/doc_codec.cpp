// The documentation cache file's bytes (doc_codec.hpp).
//
// The file, `doc-cache.bin`; little-endian:
//   magic "LSPBDOC\n", u32 format version,
//   str build, str Jedi version, str Python version      (the header)
//   u32 n, n × str                                        (strings: contexts, name classes)
//   u32 n, n × (str path, u64 dev, u64 ino, i64 size, i64 mtime_ns, i64 ctime_ns,
//               u8 kind (0 file, 1 folder, 2 missing), [u64 listing: folders])
//                                                         (files and folders)
//   u32 n, n × (u32 count, count × u32 file)              (dependency sets)
//   u32 n, n × record
//   u64 FNV-1a of all the bytes before it
// where str is u32 length + bytes, and a record is
//   u32 context, str path, str name, i64 line, i64 column, u8 flags,
//   u8 depth, depth × (u32 class, i8 decorated), u32 file, u32 target,
//   u32 dependency set, str type, [str detail], [str documentation],
//   i64 stored (seconds).
// Reading runs no code: every length and index is checked against what is
// there, and a file that fails any check, or whose header is not this
// process's, reads as empty (and is replaced by the next write).
#include "doc_codec.hpp"

#include <cstring>
#include <map>
#include <memory>
#include <unordered_map>

namespace lsp::store {
namespace {

constexpr char magic[8] = {'L', 'S', 'P', 'B', 'D', 'O', 'C', '\n'};
// 2: stamps with the change time, folders (their listings) among the
// dependencies, types read within a budget; records of 1 are not trusted
constexpr std::uint32_t format_version = 2;
constexpr std::uint32_t none_index = 0xFFFFFFFFu;
constexpr unsigned max_depth = 8;

struct Writer {
    std::string out;
    void u8(unsigned v) { out.push_back(static_cast<char>(v & 0xFF)); }
    void u32(std::uint32_t v) {
        for (int i = 0; i < 4; ++i)
            out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    }
    void u64(std::uint64_t v) {
        for (int i = 0; i < 8; ++i)
            out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    }
    void i64(long long v) { u64(static_cast<std::uint64_t>(v)); }
    void str(const std::string &s) {
        u32(static_cast<std::uint32_t>(s.size()));
        out.append(s);
    }
};

struct Reader {
    const char *p, *end;
    bool ok = true;
    bool need(std::size_t n) {
        if (!ok || static_cast<std::size_t>(end - p) < n)
            ok = false;
        return ok;
    }
    unsigned u8() {
        if (!need(1))
            return 0;
        return static_cast<unsigned char>(*p++);
    }
    std::uint32_t u32() {
        if (!need(4))
            return 0;
        std::uint32_t v = 0;
        for (int i = 0; i < 4; ++i)
            v |= static_cast<std::uint32_t>(static_cast<unsigned char>(p[i])) << (8 * i);
        p += 4;
        return v;
    }
    std::uint64_t u64() {
        if (!need(8))
            return 0;
        std::uint64_t v = 0;
        for (int i = 0; i < 8; ++i)
            v |= static_cast<std::uint64_t>(static_cast<unsigned char>(p[i])) << (8 * i);
        p += 8;
        return v;
    }
    long long i64() { return static_cast<long long>(u64()); }
    std::string str() {
        std::uint32_t n = u32();
        if (!need(n))
            return {};
        std::string s(p, n);
        p += n;
        return s;
    }
    // a count of items each at least `size` bytes long
    std::uint32_t count(std::size_t size) {
        std::uint32_t n = u32();
        if (ok && static_cast<std::size_t>(end - p) / size < n)
            ok = false;
        return ok ? n : 0;
    }
};

void put_file(Writer &w, const FileRef &f) {
    w.u64(f.stamp.dev);
    w.u64(f.stamp.ino);
    w.i64(f.stamp.size);
    w.i64(f.stamp.mtime_ns);
    w.i64(f.stamp.ctime_ns);
    w.u8(!f.stamp.exists ? 2 : f.stamp.folder ? 1 : 0);
    if (f.stamp.exists && f.stamp.folder)
        w.u64(f.listing);
}

void put_header(Writer &w, const Header &h) {
    w.out.append(magic, sizeof magic);
    w.u32(format_version);
    w.str(h.build);
    w.str(h.jedi_version);
    w.str(h.python_version);
}

}  // namespace

std::uint64_t fnv1a(const char *p, std::size_t n) {
    std::uint64_t h = 1469598103934665603ULL;
    for (std::size_t i = 0; i < n; ++i) {
        h ^= static_cast<unsigned char>(p[i]);
        h *= 1099511628211ULL;
    }
    return h;
}

std::string encode(const std::vector<const Record *> &records, const Header &h) {
    std::vector<std::string> strings;
    std::unordered_map<std::string, std::uint32_t> string_index;
    auto intern = [&](const std::string &s) {
        auto [it, added] = string_index.emplace(s, static_cast<std::uint32_t>(strings.size()));
        if (added)
            strings.push_back(s);
        return it->second;
    };
    std::vector<const FileRef *> files;
    std::map<std::pair<std::string, std::string>, std::uint32_t> file_index;
    auto file_of = [&](const FileRef &f) {
        Writer stamp;
        put_file(stamp, f);
        auto [it, added] = file_index.emplace(std::make_pair(f.path, stamp.out),
                                              static_cast<std::uint32_t>(files.size()));
        if (added)
            files.push_back(&f);
        return it->second;
    };
    std::vector<std::vector<std::uint32_t>> sets;
    std::unordered_map<const FileSet *, std::uint32_t> set_by_pointer;
    std::map<std::vector<std::uint32_t>, std::uint32_t> set_index;
    auto set_of = [&](const std::shared_ptr<const FileSet> &deps) {
        auto known = set_by_pointer.find(deps.get());
        if (known != set_by_pointer.end())
            return known->second;
        std::vector<std::uint32_t> members;
        for (const FileRef &f : *deps)
            members.push_back(file_of(f));
        auto [it, added] = set_index.emplace(members, static_cast<std::uint32_t>(sets.size()));
        if (added)
            sets.push_back(std::move(members));
        set_by_pointer.emplace(deps.get(), it->second);
        return it->second;
    };

    Writer body;
    body.u32(static_cast<std::uint32_t>(records.size()));
    for (const Record *r : records) {
        body.u32(intern(r->context));
        body.str(r->path);
        body.str(r->name);
        body.i64(r->line);
        body.i64(r->column);
        body.u8((r->deep ? 1 : 0) | (r->by_package ? 2 : 0) | (r->has_target ? 4 : 0) |
                (r->has_detail ? 8 : 0) | (r->has_documentation ? 16 : 0));
        body.u8(static_cast<unsigned>(r->binding.size()));
        for (std::size_t i = 0; i < r->binding.size(); ++i) {
            body.u32(intern(r->binding[i]));
            body.u8(static_cast<unsigned char>(r->decorated[i]));
        }
        body.u32(file_of(r->file));
        body.u32(r->has_target ? file_of(r->target) : none_index);
        body.u32(set_of(r->deps));
        body.str(r->type);
        if (r->has_detail)
            body.str(r->detail);
        if (r->has_documentation)
            body.str(r->documentation);
        body.i64(r->stored_s);
    }

    Writer w;
    put_header(w, h);
    w.u32(static_cast<std::uint32_t>(strings.size()));
    for (const std::string &s : strings)
        w.str(s);
    w.u32(static_cast<std::uint32_t>(files.size()));
    for (const FileRef *f : files) {
        w.str(f->path);
        put_file(w, *f);
    }
    w.u32(static_cast<std::uint32_t>(sets.size()));
    for (const auto &set : sets) {
        w.u32(static_cast<std::uint32_t>(set.size()));
        for (std::uint32_t i : set)
            w.u32(i);
    }
    w.out.append(body.out);
    w.u64(fnv1a(w.out.data(), w.out.size()));
    return std::move(w.out);
}

// The records of a file's bytes; false (and nothing) when any check fails.
bool decode(const std::string &bytes, const Header &h, std::vector<Record> &out) {
    if (bytes.size() < sizeof magic + 12 || std::memcmp(bytes.data(), magic, sizeof magic) != 0)
        return false;
    const std::size_t body = bytes.size() - 8;
    Reader sum{bytes.data() + body, bytes.data() + bytes.size()};
    if (sum.u64() != fnv1a(bytes.data(), body))
        return false;
    Reader r{bytes.data() + sizeof magic, bytes.data() + body};
    if (r.u32() != format_version || r.str() != h.build || r.str() != h.jedi_version ||
        r.str() != h.python_version || !r.ok)
        return false;

    std::vector<std::string> strings(r.count(4));
    for (std::string &s : strings)
        s = r.str();
    std::vector<FileRef> files(r.count(45));
    for (FileRef &f : files) {
        f.path = r.str();
        f.stamp.dev = r.u64();
        f.stamp.ino = r.u64();
        f.stamp.size = r.i64();
        f.stamp.mtime_ns = r.i64();
        f.stamp.ctime_ns = r.i64();
        const unsigned kind = r.u8();  // 0: a file, 1: a folder, 2: missing
        if (kind > 2 || (kind == 2 && (f.stamp.dev || f.stamp.ino || f.stamp.size ||
                                       f.stamp.mtime_ns || f.stamp.ctime_ns)))
            r.ok = false;
        f.stamp.exists = kind != 2;
        f.stamp.folder = kind == 1;
        if (f.stamp.folder)
            f.listing = r.u64();
        if (f.path.empty() || f.path.find('\0') != std::string::npos)
            r.ok = false;
    }
    std::vector<std::shared_ptr<const FileSet>> sets(r.count(4));
    for (auto &set : sets) {
        auto members = std::make_shared<FileSet>();
        std::uint32_t n = r.count(4);
        members->reserve(n);
        for (std::uint32_t i = 0; i < n && r.ok; ++i) {
            std::uint32_t f = r.u32();
            if (f >= files.size()) {
                r.ok = false;
                break;
            }
            members->push_back(files[f]);
        }
        set = std::move(members);
    }
    if (!r.ok)
        return false;

    std::uint32_t n = r.count(40);
    std::vector<Record> records;
    records.reserve(n);
    auto string_at = [&](std::uint32_t i, std::string &s) {
        if (i >= strings.size())
            r.ok = false;
        else
            s = strings[i];
    };
    for (std::uint32_t i = 0; i < n && r.ok; ++i) {
        Record rec;
        string_at(r.u32(), rec.context);
        rec.path = r.str();
        rec.name = r.str();
        rec.line = r.i64();
        rec.column = r.i64();
        const unsigned flags = r.u8();
        const unsigned depth = r.u8();
        if (flags > 31 || depth == 0 || depth > max_depth || rec.line < -1 || rec.column < -1)
            r.ok = false;
        rec.deep = flags & 1;
        rec.by_package = flags & 2;
        rec.has_target = flags & 4;
        rec.has_detail = flags & 8;
        rec.has_documentation = flags & 16;
        for (unsigned d = 0; d < depth && r.ok; ++d) {
            std::string cls;
            string_at(r.u32(), cls);
            const signed char flag = static_cast<signed char>(r.u8());
            if (flag < -1 || flag > 1)
                r.ok = false;
            rec.binding.push_back(std::move(cls));
            rec.decorated.push_back(flag);
        }
        const std::uint32_t file = r.u32(), target = r.u32(), set = r.u32();
        if (file >= files.size() || set >= sets.size() ||
            (rec.has_target ? target >= files.size() : target != none_index)) {
            r.ok = false;
            break;
        }
        rec.file = files[file];
        if (rec.has_target)
            rec.target = files[target];
        rec.deps = sets[set];
        rec.type = r.str();
        if (rec.has_detail)
            rec.detail = r.str();
        if (rec.has_documentation)
            rec.documentation = r.str();
        rec.stored_s = r.i64();
        if (rec.path.empty() || rec.name.empty() || rec.type.empty())
            r.ok = false;
        records.push_back(std::move(rec));
    }
    if (!r.ok || r.p != r.end)
        return false;
    out = std::move(records);
    return true;
}

std::string Record::identity() const {
    Writer w;
    w.str(context);
    w.str(path);
    w.str(name);
    w.i64(line);
    w.i64(column);
    w.u8((deep ? 1 : 0) | (by_package ? 2 : 0));
    for (std::size_t i = 0; i < binding.size(); ++i) {
        w.str(binding[i]);
        w.u8(static_cast<unsigned char>(decorated[i]));
    }
    return std::move(w.out);
}

}  // namespace lsp::store
