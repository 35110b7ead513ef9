// The in-memory model of a volume's tree for the model-based test: every
// directory with its entries in directory order, every file with its bytes,
// and on a pre-formatted card the placeholders, each keeping the name it last
// had and the groups it owns. Paths are cut into components by the library's
// own rules, so that the model can say what a path names before the library
// is asked. Names are ASCII here, so a character is a UTF-16 unit.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

constexpr size_t MODEL_NAME_MAX = 90; // a longer path component is refused, never cut

struct ModelDir;

inline bool model_same_nocase(const std::string &a, const std::string &b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); i++) {
        const char x = a[i] >= 'A' && a[i] <= 'Z' ? char(a[i] - 'A' + 'a') : a[i];
        const char y = b[i] >= 'A' && b[i] <= 'Z' ? char(b[i] - 'A' + 'a') : b[i];
        if (x != y)
            return false;
    }
    return true;
}

// One entry of a directory: a file, a directory, or (on a card) a
// placeholder, which owns groups but is never listed or found.
struct ModelEntry {
    enum Kind { FILE, DIR, PLACEHOLDER };
    Kind kind = FILE;
    std::string name;
    std::vector<uint8_t> bytes; // a file's content
    // Per byte of the content: 1 where the model knows it, 0 where the
    // library gives no promise (see the growth switch of the test).
    std::vector<uint8_t> known;
    bool read_only = false;
    // The groups the entry owns. On a card they never change (a file or a
    // placeholder keeps its chain); on a normal volume they follow the
    // file's growth, its truncations and its replacement.
    uint32_t groups = 0;
    std::unique_ptr<ModelDir> dir; // a directory's own entries

    bool live() const { return kind != PLACEHOLDER; }
    uint32_t size() const { return uint32_t(bytes.size()); }
};

struct ModelDir {
    ModelDir *parent = nullptr; // null for the root
    std::vector<ModelEntry> entries;

    // The live entry of that name: the one spelled exactly so, else with
    // nocase the first that matches ignoring ASCII case; null when none.
    // skip is an entry passed over.
    ModelEntry *find(const std::string &name, bool nocase, const ModelEntry *skip = nullptr)
    {
        ModelEntry *folded = nullptr;
        for (ModelEntry &e : entries) {
            if (!e.live() || &e == skip)
                continue;
            if (e.name == name)
                return &e;
            if (nocase && !folded && model_same_nocase(e.name, name))
                folded = &e;
        }
        return folded;
    }
    // The first placeholder in directory order whose groups hold min_bytes;
    // -1 when none.
    int first_placeholder(uint64_t min_bytes, uint32_t group_bytes) const
    {
        for (size_t i = 0; i < entries.size(); i++)
            if (entries[i].kind == ModelEntry::PLACEHOLDER && uint64_t(entries[i].groups) * group_bytes >= min_bytes)
                return int(i);
        return -1;
    }
    uint32_t placeholders() const
    {
        uint32_t n = 0;
        for (const ModelEntry &e : entries)
            n += e.kind == ModelEntry::PLACEHOLDER;
        return n;
    }
    size_t live_count() const { return entries.size() - placeholders(); }
    int index_of(const ModelEntry *entry) const
    {
        for (size_t i = 0; i < entries.size(); i++)
            if (&entries[i] == entry)
                return int(i);
        return -1;
    }
};

// Copies the entries of from into to (emptied first), every level deep;
// each copied directory's parent is its copied parent. to's own parent
// stays.
inline void model_copy_dir(const ModelDir &from, ModelDir *to)
{
    to->entries.clear();
    for (const ModelEntry &e : from.entries) {
        ModelEntry c;
        c.kind = e.kind;
        c.name = e.name;
        c.bytes = e.bytes;
        c.known = e.known;
        c.read_only = e.read_only;
        c.groups = e.groups;
        if (e.dir) {
            c.dir.reset(new ModelDir);
            c.dir->parent = to;
            model_copy_dir(*e.dir, c.dir.get());
        }
        to->entries.push_back(std::move(c));
    }
}

// Where a path leads: the directory that holds its last component, or the
// failure of the walk there, as the library's walk reports it.
struct ModelPath {
    int walk = 0;            // 0, or the fs_result of the walk (FILE_NOT_FOUND, NOT_DIR, INVALID_NAME)
    ModelDir *dir = nullptr; // the directory holding the last component
    std::string last;        // the last component; empty for the root
    // Where a failed walk stopped: the directory it had reached and the
    // component it could not pass.
    ModelDir *reached = nullptr;
    std::string stopped_at;
};

inline bool model_separator(char c) { return c == '/' || c == '\\'; }

// The components of a path as the library cuts them: one leading separator
// skipped; a component ends at the next slash when the rest holds one, else
// at the next backslash; a separator followed by the end ends the path.
inline std::vector<std::string> model_components(const std::string &path)
{
    std::vector<std::string> out;
    size_t at = !path.empty() && model_separator(path[0]) ? 1 : 0;
    if (at == path.size()) {
        out.push_back("");
        return out;
    }
    for (;;) {
        size_t end = path.find('/', at);
        if (end == std::string::npos)
            end = path.find('\\', at);
        const size_t len = (end == std::string::npos ? path.size() : end) - at;
        out.push_back(path.substr(at, len));
        if (end == std::string::npos || end + 1 == path.size())
            return out;
        at = end + 1;
    }
}

// A path that names the root itself: empty or one separator.
inline bool model_path_is_root(const std::string &path)
{
    return path.empty() || (path.size() == 1 && model_separator(path[0]));
}

// What a name in a directory is: an entry, one of the two dot entries every
// subdirectory holds (itself and its parent), or nothing.
struct ModelFound {
    ModelEntry *entry = nullptr;
    ModelDir *dot = nullptr; // "." or "..": the directory it leads to
    bool exists() const { return entry || dot; }
    bool is_dir() const { return dot || (entry && entry->kind == ModelEntry::DIR); }
    bool is_file() const { return entry && entry->kind == ModelEntry::FILE; }
};

inline ModelFound model_find(ModelDir *dir, const std::string &name, bool nocase)
{
    ModelFound f;
    if (dir->parent && name == ".")
        f.dot = dir;
    else if (dir->parent && name == "..")
        f.dot = dir->parent;
    else
        f.entry = dir->find(name, nocase);
    return f;
}

// The library's codes for a failed walk.
struct ModelWalkCodes {
    int not_found;    // a missing directory on the way
    int not_dir;      // a file on the way
    int invalid_name; // a component longer than a name may be
};

// Walks every component but the last, as the library does, refusing an
// over-long component where the walk meets it.
inline ModelPath model_resolve(ModelDir *root, const std::string &path, const ModelWalkCodes &codes, bool nocase)
{
    ModelPath p;
    std::vector<std::string> parts = model_components(path);
    ModelDir *dir = root;
    for (size_t i = 0; i < parts.size(); i++) {
        if (parts[i].size() > MODEL_NAME_MAX) {
            p.walk = codes.invalid_name;
            p.reached = dir;
            p.stopped_at = parts[i];
            return p;
        }
        if (i + 1 == parts.size())
            break;
        ModelFound f = model_find(dir, parts[i], nocase);
        if (!f.exists() || !f.is_dir()) {
            p.walk = f.exists() ? codes.not_dir : codes.not_found;
            p.reached = dir;
            p.stopped_at = parts[i];
            return p;
        }
        dir = f.dot ? f.dot : f.entry->dir.get();
    }
    p.dir = dir;
    p.last = parts.back();
    return p;
}

// The path of a directory from the root ("" for the root), by the names of
// the entries that hold it.
inline std::string model_dir_path(const ModelDir *dir)
{
    if (!dir->parent)
        return "";
    for (const ModelEntry &e : dir->parent->entries)
        if (e.kind == ModelEntry::DIR && e.dir.get() == dir) {
            const std::string above = model_dir_path(dir->parent);
            return above.empty() ? e.name : above + "/" + e.name;
        }
    return "?";
}

inline std::string model_join(const std::string &dir, const std::string &name)
{
    return dir.empty() ? name : dir + "/" + name;
}

// True when dir is inside (or is) the directory below.
inline bool model_within(const ModelDir *dir, const ModelDir *below)
{
    for (; dir; dir = dir->parent)
        if (dir == below)
            return true;
    return false;
}
