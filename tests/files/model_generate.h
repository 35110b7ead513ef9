// Choosing the operations of the model-based test: a seeded generator of
// random operations that looks at the model's tree for paths to name. Used
// by the plain sequences (model_test.cpp) and by those cut off by power
// cuts (model_cut_linux_test.cpp).
#pragma once
#include "model_predict.h"

#include <algorithm>
#include <cctype>

namespace holvik_model {

// ---------------------------------------------------------------------------
// Randomness: SplitMix64, the same sequence on every platform
// ---------------------------------------------------------------------------
class Rng {
public:
    // The seed is mixed first: seeds next to each other must not give the
    // same stream one step apart.
    explicit Rng(uint64_t seed) : state_(mix(seed ^ 0x632BE59BD9B4E019ull)) {}
    // The state only counts up by a fixed odd step and each output is a mix of it, so the stream
    // does not repeat within 2^64 draws.
    uint64_t next() { return mix(state_ += 0x9E3779B97F4A7C15ull); }
    // A zero n returns 0 without drawing. How many numbers an operation takes from the stream
    // therefore depends on the arguments, and changing a call shifts what a seed generates after
    // it.
    uint32_t below(uint32_t n) { return n ? uint32_t(next() % n) : 0; }
    // Both ends are included: between(1, 3) is 1 + below(3), so 1, 2 or 3. lo must not exceed hi,
    // since the subtraction is unsigned.
    uint32_t between(uint32_t lo, uint32_t hi) { return lo + below(hi - lo + 1); }
    bool percent(uint32_t p) { return below(100) < p; }
    // v must not be empty: below(0) gives 0 and v[0] would not exist. The result is a reference
    // into v.
    template <typename T> const T &pick(const std::vector<T> &v) { return v[below(uint32_t(v.size()))]; }

private:
    static uint64_t mix(uint64_t z)
    {
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    uint64_t state_;
};

// ---------------------------------------------------------------------------
// Choosing operations
// ---------------------------------------------------------------------------
// Bounds that keep a normal volume's tree varied without filling it.
constexpr uint32_t MAX_DIRS = 24;
// These two counts are thresholds that pick_kind uses to shift its weights, not hard limits: at
// 120 files creating is still drawn now and then. A card's tree is not held to them.
constexpr uint32_t MAX_FILES = 120;
// Checked only where pick_dir is asked for a place for a new directory; the root has depth 0, so
// one picked for that has depth 3 at most.
constexpr uint32_t MAX_DEPTH = 4;

// A flat index of the model's tree with plain pointers into it, owning nothing. Any change to the
// tree can leave them dangling, so a view serves for choosing one operation only.
struct TreeView {
    std::vector<ModelDir *> dirs; // the root first
    std::vector<std::pair<std::string, ModelEntry *>> files;
    std::vector<std::pair<std::string, ModelEntry *>> subdirs; // every directory but the root
};

// Appends to the view without clearing it. The directory goes in before its children are visited,
// which puts the starting directory first in dirs and means dirs is never empty afterwards.
// Placeholders match neither kind and are left out.
inline void view_of(ModelDir *dir, TreeView *v)
{
    v->dirs.push_back(dir);
    const std::string path = model_dir_path(dir);
    for (ModelEntry &e : dir->entries) {
        if (e.kind == ModelEntry::FILE)
            v->files.push_back({model_join(path, e.name), &e});
        else if (e.kind == ModelEntry::DIR) {
            v->subdirs.push_back({model_join(path, e.name), &e});
            view_of(e.dir.get(), v);
        }
    }
}

inline uint32_t depth_of(const ModelDir *d)
{
    uint32_t n = 0;
    for (; d->parent; d = d->parent)
        n++;
    return n;
}

// Names compared as the sequences keep them apart: ignoring case, and
// trailing dots, which some readers drop.
inline std::string name_key(std::string n)
{
    // The cast matters: tolower is undefined for a negative char other than EOF.
    for (char &c : n)
        c = char(tolower(static_cast<unsigned char>(c)));
    // With the case folded above, "Ab.." and "aB" both give "ab" and so count as the same name.
    while (!n.empty() && n.back() == '.')
        n.pop_back();
    return n;
}

// Draws operations from the seed and from the model as it stands. The generator does not apply
// what it returns: the caller applies each operation to the model before asking for the next, or
// later choices would name paths from an outdated tree. The same seed gives the same sequence only
// while the model goes through the same states.
class Generator {
public:
    Generator(uint64_t seed, Model &m) : rng_(seed), m_(m) {}

    Op next()
    {
        // Built afresh for each operation, because the one before may have added, moved or removed
        // entries that the old pointers led to.
        view_ = TreeView{};
        view_of(&m_.root, &view_);
        Op op;
        op.kind = pick_kind();
        op.seed = rng_.below(1u << 30);
        op.pieces = rng_.between(1, 3);
        switch (op.kind) {
        case OpKind::Mkdir:
            op.path = rng_.percent(85) ? fresh_path(pick_dir(true, true)) : odd_path();
            break;
        case OpKind::Create: {
            const uint32_t modes[] = {FS_OPEN_CREATE, FS_OPEN_CREATE, FS_OPEN_CREATE, FS_OPEN_CREATE,
                                      FS_OPEN_CREATE | FS_OPEN_EXCLUSIVE, FS_OPEN_CREATE | FS_OPEN_READONLY, 0};
            // Seven equally likely slots: four are a plain create, and one each is exclusive,
            // read-only with create, and no create flag at all.
            op.mode = modes[rng_.below(7)];
            const uint32_t r = rng_.below(100);
            op.path = r < 70 ? fresh_path(pick_dir(false, false)) : r < 90 ? file_path() : odd_path();
            // Without a create flag the length keeps the default it has in Op.
            if (op.mode != 0)
                op.length = content_length();
            break;
        }
        case OpKind::Write:
        case OpKind::Append: {
            op.path = rng_.percent(92) ? file_path() : odd_path();
            ModelEntry *f = file_at(op.path);
            const uint32_t size = f ? f->size() : 0;
            op.length = content_length();
            if (op.length == 0)
                op.length = 1; // a write of 0 bytes is INVALID_PARAM, not a write
            const uint32_t r = rng_.below(100);
            // Of 100 draws, 10 land exactly at the end of the file and 3 one byte past it; the
            // rest fall anywhere from 0 to the size. With no file at the path the size counts as
            // 0, so the offset is 0 or 1.
            op.offset = r < 10 ? size : r < 13 ? size + 1 : rng_.between(0, size);
            break;
        }
        case OpKind::Truncate: {
            op.path = rng_.percent(92) ? file_path() : odd_path();
            op.handle = rng_.percent(35);
            ModelEntry *f = file_at(op.path);
            const uint32_t size = f ? f->size() : 0;
            const uint32_t r = rng_.below(100);
            // The bounds are cumulative: 15% cut to nothing, 35% to some length up to the present
            // one, 5% keep the size. The remainder mostly grows the file.
            if (r < 15)
                op.length = 0;
            else if (r < 50)
                op.length = rng_.between(0, size);
            else if (r < 55)
                op.length = size;
            else if (m_.card && f && r < 65)
                op.length = f->groups * m_.group + rng_.between(0, 1); // at and past the groups
            else
                op.length = size + rng_.between(1, m_.card ? 6000 : 3 * m_.group);
            break;
        }
        case OpKind::Remove: {
            // On a card a directory is never removed: fewer tries there.
            const uint32_t r = rng_.below(100);
            // Files get 82% on a card and 62% otherwise, subdirectories the 8% or 28% up to 90,
            // and odd paths the last 10%.
            op.path = r < (m_.card ? 82 : 62) ? file_path() : r < 90 ? subdir_path() : odd_path();
            break;
        }
        case OpKind::Rename:
            rename_args(&op);
            break;
        case OpKind::Put: {
            const uint32_t r = rng_.below(100);
            op.path = r < 50 ? fresh_path(pick_dir(false, false)) : r < 90 ? file_path() : odd_path();
            op.mode = rng_.percent(15) ? FS_OPEN_EXCLUSIVE : 0;
            op.sized = !rng_.percent(m_.card ? 20 : 10);
            op.length = content_length();
            // The failure point lies inside the content, from 0 to length - 1, so an empty put
            // gets none.
            if (op.length && rng_.percent(12))
                op.fail_at = rng_.below(op.length);
            break;
        }
        case OpKind::Copy:
            copy_args(&op);
            break;
        case OpKind::Read: {
            op.path = rng_.percent(92) ? file_path() : odd_path();
            ModelEntry *f = file_at(op.path);
            const uint32_t size = f ? f->size() : 0;
            // The start may be at the end of the file or one past it, and the length is drawn
            // without regard to the size, so reads that run over the end come up often.
            op.offset = rng_.percent(5) ? size + 1 : rng_.between(0, size);
            op.length = rng_.between(1, 3 * m_.group);
            break;
        }
        case OpKind::Stat: {
            const uint32_t r = rng_.below(100);
            op.path = r < 40 ? file_path() : r < 70 ? subdir_path() : odd_path();
            break;
        }
        case OpKind::Remount:
            // Now and then a while mounted read-only.
            op.mode = rng_.percent(30) ? FS_MOUNT_NOCASE : 0;
            // A read-only mount is followed by another in 30% of remounts, a writable one in 15%.
            if (rng_.percent(m_.read_only_mount ? 30 : 15))
                op.mode |= FS_MOUNT_READONLY;
            break;
        case OpKind::Fill: {
            // Many entries in one directory: it grows past its first group.
            ModelDir *dir = pick_dir(false, false);
            op.path = model_dir_path(dir);
            for (uint32_t n = rng_.between(8, 40); n > 0; n--) {
                std::string name;
                // fresh_name compares only with what the directory holds already. The names of
                // this batch are not in the model yet, so they are compared with each other here.
                do
                    name = fresh_name(dir);
                while (std::find_if(op.names.begin(), op.names.end(), [&](const std::string &other) {
                           return name_key(other) == name_key(name);
                       }) != op.names.end());
                op.names.push_back(name);
            }
            break;
        }
        // Count is the number of kinds, not an operation; pick_kind does not return it.
        case OpKind::Count:
            break;
        }
        return op;
    }

private:
    OpKind pick_kind()
    {
        // Weights per kind, in OpKind order.
        static const uint32_t normal[] = {6, 14, 11, 7, 10, 10, 10, 7, 5, 4, 3, 2, 1};
        // Both tables need one weight for each OpKind before Count, in the same order: the copy
        // below reads that many from whichever is chosen, so a new kind needs an entry in each.
        static const uint32_t card[] = {2, 12, 11, 7, 10, 9, 10, 9, 6, 4, 3, 2, 1};
        const uint32_t *w = m_.card ? card : normal;
        uint32_t weights[int(OpKind::Count)];
        // A copy, since the tables are shared by all calls and the changes below hold for this
        // draw only.
        std::copy(w, w + int(OpKind::Count), weights);
        if (m_.read_only_mount)
            weights[int(OpKind::Remount)] = 15; // read-only phases stay short
        if (!m_.card) {
            // A full tree leans towards removal.
            if (view_.files.size() >= MAX_FILES)
                weights[int(OpKind::Create)] = weights[int(OpKind::Put)] = weights[int(OpKind::Copy)] = 1;
            // One fill can add 40 files, so from 80 files on (80 + 40 = 120) it is not drawn at
            // all.
            if (view_.files.size() + 40 >= MAX_FILES)
                weights[int(OpKind::Fill)] = 0;
            if (view_.dirs.size() >= MAX_DIRS)
                weights[int(OpKind::Mkdir)] = 1;
            if (view_.files.size() >= MAX_FILES || view_.dirs.size() >= MAX_DIRS)
                weights[int(OpKind::Remove)] = 30;
        } else {
            // So does a card with few placeholders left.
            uint32_t left = 0;
            for (ModelDir *d : view_.dirs)
                left += d->placeholders();
            if (left < 3)
                weights[int(OpKind::Remove)] = 25;
        }
        uint32_t total = 0;
        for (uint32_t x : weights)
            total += x;
        // Walks the weights as adjoining ranges. With the normal table, r = 7 is past the first
        // weight of 6, leaves 1, and 1 is below 14, so the second kind is chosen.
        uint32_t r = rng_.below(total);
        for (int k = 0; k < int(OpKind::Count); k++) {
            if (r < weights[k])
                return OpKind(k);
            r -= weights[k];
        }
        return OpKind::Stat;
    }

    // A directory to make something in: on a card mostly one with
    // placeholders left.
    ModelDir *pick_dir(bool for_dir, bool any)
    {
        std::vector<ModelDir *> choice;
        for (ModelDir *d : view_.dirs) {
            if (for_dir && depth_of(d) >= MAX_DEPTH)
                continue;
            // "any" lifts the demand for placeholders. Otherwise each directory on a card has a
            // 10% chance to be let through even when full, so operations that find no room are
            // tried too.
            if (m_.card && !any && !rng_.percent(10) && d->placeholders() == 0)
                continue;
            choice.push_back(d);
        }
        // With no directory left to choose from, the root stands in, whether or not it has
        // placeholders.
        return choice.empty() ? &m_.root : rng_.pick(choice);
    }

    std::string fresh_name(ModelDir *dir)
    {
        static const char chars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"
                                    "0123456789 -_.+,;=()!#$%&'@^{}~";
        for (int attempt = 0;; attempt++) {
            const uint32_t r = rng_.below(100);
            const uint32_t length = r < 55 ? rng_.between(1, 12) : r < 85 ? rng_.between(13, 39) : rng_.between(40, 90);
            std::string n;
            // The -1 leaves out the string's terminating zero. Digits stand in the set twice and
            // so come up twice as often as a given letter.
            for (uint32_t i = 0; i < length; i++)
                n += chars[rng_.below(sizeof chars - 1)];
            if (n[0] == ' ')
                n[0] = 'x';
            if (n.back() == ' ' || n.back() == '.')
                n.back() = 'z';
            if (n == "." || n == "..")
                continue;
            // Short names can run out in a crowded directory. After 20 failed tries the attempt
            // number is appended, which differs each round; cutting to 80 characters first keeps
            // the name within 90.
            if (attempt > 20)
                n = n.substr(0, 80) + std::to_string(attempt);
            bool clash = false;
            // Only live entries count, so the slot of a placeholder does not block a name.
            for (const ModelEntry &e : dir->entries)
                clash = clash || (e.live() && name_key(e.name) == name_key(n));
            if (!clash)
                return n;
        }
    }

    // Other spellings of a path that name the same entry: a leading
    // separator (skipped) or a trailing one (ignored), a walk through dot
    // entries; unguarded, other letter cases.
    std::string spell(const std::string &path)
    {
        std::string p = path;
        // This goes first because it looks the path up in the model, which is best done before the
        // letter case and separators are altered.
        if (rng_.percent(15))
            p = through_dots(p);
        if (!guarded(GUARD_NAME_CASE) && rng_.percent(20))
            for (char &c : p)
                if (rng_.percent(30))
                    c = char(isupper(static_cast<unsigned char>(c)) ? tolower(c) : toupper(c));
        if (rng_.percent(8))
            p = "/" + p;
        if (rng_.percent(4))
            p += "/";
        return p;
    }

    // The same path spelled through "." or through a subdirectory's "..".
    std::string through_dots(const std::string &path)
    {
        const size_t cut = path.rfind('/');
        const std::string dir = cut == std::string::npos ? "" : path.substr(0, cut);
        const std::string last = cut == std::string::npos ? path : path.substr(cut + 1);
        ModelPath p = m_.resolve(path);
        if (p.walk || !p.dir)
            return path;
        std::vector<std::string> subs;
        for (const ModelEntry &e : p.dir->entries)
            if (e.kind == ModelEntry::DIR)
                subs.push_back(e.name);
        // For "a/b/f" with a subdirectory "s" in "a/b" this gives "a/b/s/../f". The detour has to
        // use a directory that exists, which is why the names come from the model.
        if (!subs.empty() && rng_.percent(70))
            return model_join(dir, rng_.pick(subs) + "/../" + last);
        // An entry directly in the root is not given a "./" spelling; its path stays as it was.
        return p.dir->parent ? model_join(dir, "./" + last) : path;
    }

    std::string fresh_path(ModelDir *dir) { return spell(model_join(model_dir_path(dir), fresh_name(dir))); }

    std::string file_path()
    {
        // With no files yet the result names nothing that exists, so callers cannot count on
        // finding a file there.
        if (view_.files.empty())
            return fresh_path(pick_dir(false, false));
        return spell(rng_.pick(view_.files).first);
    }

    std::string subdir_path()
    {
        // odd_path can call back into this function, but only in one of its nine cases, so the two
        // soon end on another case.
        if (view_.subdirs.empty())
            return odd_path();
        return spell(rng_.pick(view_.subdirs).first);
    }

    // A path the operations must refuse or treat specially: a missing
    // directory on the way, a file on the way, a name no entry may have, a
    // dot entry, the root, or a component past 90 characters.
    std::string odd_path()
    {
        ModelDir *dir = pick_dir(false, true);
        const std::string at = model_dir_path(dir);
        switch (rng_.below(9)) {
        case 0:
            return model_join(at, fresh_name(dir) + "/" + fresh_name(dir));
        case 1: {
            // A file on the way.
            std::vector<std::string> on_the_way;
            for (const auto &[path, f] : view_.files)
                on_the_way.push_back(path);
            return on_the_way.empty() ? "" : rng_.pick(on_the_way) + "/x";
        }
        case 2: {
            static const char *const bad[] = {"a|b", " lead", "trail ", "q?", "a:b", "x\"y", "<>", "st*r"};
            return model_join(at, bad[rng_.below(8)]);
        }
        case 3:
            // The root has no dot entries to name, so the root itself is returned instead.
            return dir->parent ? model_join(at, rng_.percent(50) ? "." : "..") : "";
        case 4:
            return rng_.percent(50) ? "" : "/";
        case 5: {
            // A name past 90 characters, refused wherever it stands.
            std::string n = fresh_name(dir);
            // Cut or padded to exactly 90 characters; the 8 added next make it 98, past the limit
            // whatever length was drawn.
            n.resize(90, 'L');
            return model_join(at, n + "overlong");
        }
        case 6:
            return subdir_path();
        case 7:
            return file_path();
        default:
            return model_join(at, fresh_name(dir));
        }
    }

    // Null when the way to the path fails or what it names is not a file. The pointer leads into
    // the model and lasts only until the tree changes.
    ModelEntry *file_at(const std::string &path)
    {
        ModelPath p = m_.resolve(path);
        if (p.walk)
            return nullptr;
        ModelFound f = m_.find(p.dir, p.last);
        return f.is_file() ? f.entry : nullptr;
    }

    uint32_t content_length()
    {
        // Lengths are scaled by the group size so that they fall on either side of group
        // boundaries. The ranges below need a group of at least 150 bytes on a card and 100
        // otherwise, or their lower end would pass the upper.
        const uint32_t g = m_.group;
        const uint32_t r = rng_.below(100);
        if (m_.card) {
            // Mostly what a placeholder of the directory holds, sometimes more.
            if (r < 5)
                return 0;
            if (r < 45)
                return rng_.between(1, 300);
            if (r < 90)
                return rng_.between(300, 2 * g);
            return rng_.between(2 * g, 4 * g + 100);
        }
        if (r < 6)
            return 0;
        if (r < 30)
            return rng_.between(1, 100);
        if (r < 60)
            return rng_.between(100, g);
        if (r < 88)
            return rng_.between(g, 3 * g);
        if (r < 98)
            return rng_.between(3 * g, 10 * g);
        // The last 2% are large files of 10 to 60 groups, kept rare so that they do not fill the
        // volume.
        return rng_.between(10 * g, 60 * g);
    }

    void rename_args(Op *op)
    {
        const uint32_t r = rng_.below(100);
        std::string from;
        if (r < 60 || view_.subdirs.empty())
            from = view_.files.empty() ? odd_path() : rng_.pick(view_.files).first;
        else if (r < 90)
            from = rng_.pick(view_.subdirs).first;
        else
            from = odd_path();
        ModelPath p = m_.resolve(from);
        // The source's own directory, so that 45% of renames change only the name. A source whose
        // way cannot be walked has none, and the root is used.
        ModelDir *here = p.walk ? &m_.root : p.dir;
        const uint32_t t = rng_.below(100);
        std::string to;
        if (t < 45) {
            to = model_join(model_dir_path(here), fresh_name(here));
        } else if (t < 85) {
            ModelDir *there = pick_dir(false, false);
            // Now and then a directory into itself or below itself.
            ModelFound f = p.walk ? ModelFound{} : m_.find(p.dir, p.last);
            if (f.entry && f.entry->kind == ModelEntry::DIR && rng_.percent(30)) {
                TreeView below;
                // The view starts with the moved directory itself, so the pick covers both "into
                // itself" and "below itself" and has at least one entry to choose from.
                view_of(f.entry->dir.get(), &below);
                there = rng_.pick(below.dirs);
            }
            to = model_join(model_dir_path(there), fresh_name(there));
        } else if (t < 95) {
            // The target is mostly something that exists already, a file or a directory, to see
            // how a rename onto it is answered.
            to = rng_.percent(50) && !view_.files.empty() ? rng_.pick(view_.files).first : subdir_path();
        } else {
            to = odd_path();
        }
        // Respelled only now: the lookups above work on the plain path.
        op->path = spell(from);
        op->path2 = spell(to);
    }

    void copy_args(Op *op)
    {
        op->path = rng_.percent(88) ? file_path() : odd_path();
        const uint32_t r = rng_.below(100);
        if (r < 78)
            op->path2 = fresh_path(pick_dir(false, false));
        else if (r < 88)
            op->path2 = file_path();
        else if (r < 94)
            op->path2 = odd_path();
        else {
            // The forms fs_copy refuses outright.
            static const char *const forms[] = {"", "x/", "//x"};
            const std::string f = forms[rng_.below(3)];
            if (rng_.percent(50))
                op->path2 = f;
            else
                op->path = f == "x/" ? op->path + "/" : f == "//x" ? "//" + op->path : f;
        }
    }

    Rng rng_;
    Model &m_;
    // Filled by next() before anything else; the helpers that choose paths read it and rely on
    // that.
    TreeView view_;
};

} // namespace holvik_model
