// Model-based random test of the path operations: long seeded sequences of
// creations, writes at offsets, appends, truncations, removals, renames and
// moves, directories made and removed, puts, copies and re-mounts (some
// read-only), run through the public API on a normal volume (fs_format,
// mounted with flags 0) and on a pre-formatted card (placeholders, mounted
// with the card's flags). An in-memory model of the tree says beforehand what
// each operation must return, refusals with their codes included, and what
// the tree then holds. After every step the touched directories are listed
// and the touched files read back; every few steps and at the end the whole
// tree is compared; at the end of each sequence the independent checker,
// mdir and mtype (and fsck.fat on the normal volume) read the image too.
//
// model_tree.h holds the tree, model_ops.h the operations and the switches
// that keep the sequences away from known faults, model_predict.h the
// model's predictions, model_volume.h the volume side; this file chooses the
// operations, runs the sequences and shrinks a failing one.
//
// The run: HOLVIK_MODEL_SEEDS, HOLVIK_MODEL_SEED_BASE, HOLVIK_MODEL_STEPS
// (scripts/model_soak.sh runs a long one); HOLVIK_MODEL_SEED=S runs one seed
// alone. A mismatch prints the seed, the step and the operations that lead
// there, shrunk to the fewest that still fail (HOLVIK_MODEL_SHRINK=0 skips
// that, HOLVIK_MODEL_SHRINK_SECONDS bounds it, HOLVIK_MODEL_REPORTS says how
// many failures get it). HOLVIK_MODEL_TRACE=1 prints every operation and its
// outcome; HOLVIK_MODEL_KEEP_IMAGE=path keeps the first failing image;
// HOLVIK_MODEL_UNGUARD=name,... runs the paths of known faults.
#include "model_volume.h"

#include "support/peers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <map>
#include <sstream>

namespace {

using namespace holvik_model;

// ---------------------------------------------------------------------------
// Randomness: SplitMix64, the same sequence on every platform
// ---------------------------------------------------------------------------
class Rng {
public:
    // The seed is mixed first: seeds next to each other must not give the
    // same stream one step apart.
    explicit Rng(uint64_t seed) : state_(mix(seed ^ 0x632BE59BD9B4E019ull)) {}
    uint64_t next() { return mix(state_ += 0x9E3779B97F4A7C15ull); }
    uint32_t below(uint32_t n) { return n ? uint32_t(next() % n) : 0; }
    uint32_t between(uint32_t lo, uint32_t hi) { return lo + below(hi - lo + 1); }
    bool percent(uint32_t p) { return below(100) < p; }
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
constexpr uint32_t MAX_FILES = 120;
constexpr uint32_t MAX_DEPTH = 4;

struct TreeView {
    std::vector<ModelDir *> dirs; // the root first
    std::vector<std::pair<std::string, ModelEntry *>> files;
    std::vector<std::pair<std::string, ModelEntry *>> subdirs; // every directory but the root
};

void view_of(ModelDir *dir, TreeView *v)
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

uint32_t depth_of(const ModelDir *d)
{
    uint32_t n = 0;
    for (; d->parent; d = d->parent)
        n++;
    return n;
}

// Names compared as the sequences keep them apart: ignoring case, and
// trailing dots, which some readers drop.
std::string name_key(std::string n)
{
    for (char &c : n)
        c = char(tolower(static_cast<unsigned char>(c)));
    while (!n.empty() && n.back() == '.')
        n.pop_back();
    return n;
}

class Generator {
public:
    Generator(uint64_t seed, Model &m) : rng_(seed), m_(m) {}

    Op next()
    {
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
            op.mode = modes[rng_.below(7)];
            const uint32_t r = rng_.below(100);
            op.path = r < 70 ? fresh_path(pick_dir(false, false)) : r < 90 ? file_path() : odd_path();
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
            op.offset = r < 10 ? size : r < 13 ? size + 1 : rng_.between(0, size);
            break;
        }
        case OpKind::Truncate: {
            op.path = rng_.percent(92) ? file_path() : odd_path();
            op.handle = rng_.percent(35);
            ModelEntry *f = file_at(op.path);
            const uint32_t size = f ? f->size() : 0;
            const uint32_t r = rng_.below(100);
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
            if (rng_.percent(m_.read_only_mount ? 30 : 15))
                op.mode |= FS_MOUNT_READONLY;
            break;
        case OpKind::Fill: {
            // Many entries in one directory: it grows past its first group.
            ModelDir *dir = pick_dir(false, false);
            op.path = model_dir_path(dir);
            for (uint32_t n = rng_.between(8, 40); n > 0; n--) {
                std::string name;
                do
                    name = fresh_name(dir);
                while (std::find_if(op.names.begin(), op.names.end(), [&](const std::string &other) {
                           return name_key(other) == name_key(name);
                       }) != op.names.end());
                op.names.push_back(name);
            }
            break;
        }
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
        static const uint32_t card[] = {2, 12, 11, 7, 10, 9, 10, 9, 6, 4, 3, 2, 1};
        const uint32_t *w = m_.card ? card : normal;
        uint32_t weights[int(OpKind::Count)];
        std::copy(w, w + int(OpKind::Count), weights);
        if (m_.read_only_mount)
            weights[int(OpKind::Remount)] = 15; // read-only phases stay short
        if (!m_.card) {
            // A full tree leans towards removal.
            if (view_.files.size() >= MAX_FILES)
                weights[int(OpKind::Create)] = weights[int(OpKind::Put)] = weights[int(OpKind::Copy)] = 1;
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
            if (m_.card && !any && !rng_.percent(10) && d->placeholders() == 0)
                continue;
            choice.push_back(d);
        }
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
            for (uint32_t i = 0; i < length; i++)
                n += chars[rng_.below(sizeof chars - 1)];
            if (n[0] == ' ')
                n[0] = 'x';
            if (n.back() == ' ' || n.back() == '.')
                n.back() = 'z';
            if (n == "." || n == "..")
                continue;
            if (attempt > 20)
                n = n.substr(0, 80) + std::to_string(attempt);
            bool clash = false;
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
        if (!subs.empty() && rng_.percent(70))
            return model_join(dir, rng_.pick(subs) + "/../" + last);
        return p.dir->parent ? model_join(dir, "./" + last) : path;
    }

    std::string fresh_path(ModelDir *dir) { return spell(model_join(model_dir_path(dir), fresh_name(dir))); }

    std::string file_path()
    {
        if (view_.files.empty())
            return fresh_path(pick_dir(false, false));
        return spell(rng_.pick(view_.files).first);
    }

    std::string subdir_path()
    {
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
            return dir->parent ? model_join(at, rng_.percent(50) ? "." : "..") : "";
        case 4:
            return rng_.percent(50) ? "" : "/";
        case 5: {
            // A name past 90 characters, refused wherever it stands.
            std::string n = fresh_name(dir);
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
                view_of(f.entry->dir.get(), &below);
                there = rng_.pick(below.dirs);
            }
            to = model_join(model_dir_path(there), fresh_name(there));
        } else if (t < 95) {
            to = rng_.percent(50) && !view_.files.empty() ? rng_.pick(view_.files).first : subdir_path();
        } else {
            to = odd_path();
        }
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
    TreeView view_;
};

// ---------------------------------------------------------------------------
// Running sequences
// ---------------------------------------------------------------------------
struct Figures {
    uint64_t seeds = 0, steps = 0, failures = 0, peer_files = 0;
    std::map<std::string, uint64_t> ops, refused; // by kind: made, and those the model said must fail
    CheckCounts checks;
};

struct Failure {
    uint32_t step = 0; // index of the operation; the count of operations for the end checks
    std::string where; // "step" or "end"
    OpKind kind = OpKind::Count;
    std::string text;
};

struct RunPlan {
    bool card = false;
    uint64_t seed = 0;
    uint32_t steps = 0;
    uint32_t tree_every = 25;
    bool end_checks = true;
};

// An outcome in which some call must fail (EOF is a read's normal end).
bool refused(const std::string &outcome)
{
    std::istringstream calls(outcome);
    std::string call;
    while (std::getline(calls, call, ',')) {
        std::istringstream words(call);
        std::string name, code;
        words >> name >> code;
        if (code != "SUCCESS" && code != "EOF")
            return true;
    }
    return false;
}

// Runs one sequence, generated from the seed or (replay non-null) given;
// records the operations made. Returns false with *failure at the first
// mismatch.
bool run_sequence(const RunPlan &plan, const std::vector<Op> *replay, std::vector<Op> *recorded,
                  std::vector<std::string> *predicted, Figures *figures, Failure *failure)
{
    static const bool trace = env_number("HOLVIK_MODEL_TRACE", 0) != 0;
    Volume v(plan.card);
    if (v.made() != FS_SUCCESS) {
        *failure = {0, "setup", OpKind::Count, std::string("making the volume: ") + fs_result_text(v.made())};
        return false;
    }
    fs_result r = v.mount();
    if (r != FS_SUCCESS) {
        *failure = {0, "setup", OpKind::Count, std::string("mounting the volume: ") + fs_result_text(r)};
        return false;
    }
    Model m(plan.card, v.group());
    v.initial_model(&m);
    Generator gen(plan.seed, m);
    Checker check(v, m, figures->checks);
    const uint32_t steps = replay ? uint32_t(replay->size()) : plan.steps;
    auto fail = [&](uint32_t step, const char *where, OpKind kind, const std::string &text) {
        *failure = {step, where, kind, text};
        // HOLVIK_MODEL_KEEP_IMAGE=path keeps the image of the first failing
        // sequence, unmounted, for a look with tavfs, mtools or a hex dump.
        static const char *keep = getenv("HOLVIK_MODEL_KEEP_IMAGE");
        static bool kept = false;
        if (keep && !replay && !kept) {
            kept = true;
            if (fs_is_mounted(v.vol()))
                fs_unmount(v.vol());
            if (system(("cp --sparse=always " + shell_quote(v.path()) + " " + shell_quote(keep)).c_str()) != 0)
                std::cout << "could not keep the image at " << keep << "\n";
        }
        return false;
    };
    std::string fault = check.tree(&m.root);
    if (!fault.empty())
        return fail(0, "setup", OpKind::Count, fault);
    for (uint32_t i = 0; i < steps; i++) {
        const Op op = replay ? (*replay)[i] : gen.next();
        if (recorded)
            recorded->push_back(op);
        std::vector<uint8_t> want_read, want_known, got_read;
        const std::string want = m.apply(op, &want_read, &want_known);
        if (predicted)
            predicted->push_back(want);
        const std::string got = execute(v, op, &got_read);
        if (trace)
            std::cout << "[ trace    ] " << i + 1 << ". " << op_text(op) << "  =>  " << got << "\n";
        figures->steps++;
        figures->ops[op_name(op.kind)]++;
        if (refused(want))
            figures->refused[op_name(op.kind)]++;
        if (got != want)
            return fail(i, "step", op.kind, "expected: " + want + "\n     got: " + got);
        if (op.kind == OpKind::Read && !(fault = Checker::compare_bytes("read of " + op.path, got_read, want_read,
                                                                         want_known)).empty())
            return fail(i, "step", op.kind, fault);
        if (!(fault = check.touched(op)).empty())
            return fail(i, "step", op.kind, fault);
        if ((i + 1) % plan.tree_every == 0 && !(fault = check.tree(&m.root)).empty())
            return fail(i, "step", op.kind, "whole tree: " + fault);
    }
    if (!(fault = check.tree(&m.root)).empty())
        return fail(steps, "end", OpKind::Count, "whole tree at the end: " + fault);
    if ((r = fs_unmount(v.vol())) != FS_SUCCESS)
        return fail(steps, "end", OpKind::Count, std::string("unmount: ") + fs_result_text(r));
    if (plan.end_checks && !(fault = peer_checks(v, m, &figures->peer_files)).empty())
        return fail(steps, "end", OpKind::Count, fault);
    // A last mount must see the same tree.
    if ((r = v.mount()) != FS_SUCCESS)
        return fail(steps, "end", OpKind::Count, std::string("mount after the end: ") + fs_result_text(r));
    if (!(fault = check.tree(&m.root)).empty())
        return fail(steps, "end", OpKind::Count, "whole tree after a last mount: " + fault);
    return true;
}

// The failure's kind of check and, for one found right after an operation,
// the operation's kind; what a whole-tree comparison finds is the same
// wherever the comparison falls.
bool same_failure(const Failure &a, const Failure &b)
{
    auto check = [](const std::string &text) {
        const std::string t = text.compare(0, 12, "whole tree: ") == 0 ? text.substr(12) : text;
        return t.substr(0, t.find(':'));
    };
    const bool tree = a.text.compare(0, 12, "whole tree: ") == 0;
    return a.where == b.where && (tree || a.kind == b.kind) && check(a.text) == check(b.text);
}

// Delta debugging over the recorded operations: drops runs of them as long
// as the replay still fails the same way, within a time budget.
std::vector<Op> shrink(const RunPlan &plan, std::vector<Op> ops, const Failure &original)
{
    using clock = std::chrono::steady_clock;
    const auto deadline = clock::now() + std::chrono::seconds(env_number("HOLVIK_MODEL_SHRINK_SECONDS", 60));
    RunPlan replay = plan;
    replay.end_checks = original.where == "end";
    // A fault the whole tree showed is looked for after every step.
    if (original.text.compare(0, 12, "whole tree: ") == 0)
        replay.tree_every = 1;
    auto fails = [&](std::vector<Op> *candidate) {
        Figures scratch;
        Failure f;
        if (run_sequence(replay, candidate, nullptr, nullptr, &scratch, &f) || !same_failure(f, original))
            return false;
        if (f.where == "step")
            candidate->resize(f.step + 1); // what comes after the failing step is not needed
        return true;
    };
    // First the operations that change nothing in the model: reads, stats,
    // and those the model says are refused before anything is written.
    std::vector<std::string> predicted;
    {
        Figures scratch;
        Failure f;
        run_sequence(replay, &ops, nullptr, &predicted, &scratch, &f);
    }
    for (int pass = 0; pass < 2; pass++) {
        std::vector<Op> candidate;
        for (size_t i = 0; i < ops.size(); i++) {
            const bool looks = ops[i].kind == OpKind::Read || ops[i].kind == OpKind::Stat;
            const bool refused_early = i < predicted.size() && i + 1 < ops.size() &&
                                       predicted[i].find(',') == std::string::npos &&
                                       predicted[i].find("SUCCESS") == std::string::npos;
            if (!(pass == 0 ? looks : refused_early))
                candidate.push_back(ops[i]);
        }
        if (candidate.size() < ops.size() && fails(&candidate))
            ops = candidate;
        if (pass == 0) {
            predicted.clear();
            Figures scratch;
            Failure f;
            run_sequence(replay, &ops, nullptr, &predicted, &scratch, &f);
        }
    }
    size_t n = 2;
    while (ops.size() >= 2 && clock::now() < deadline) {
        const size_t chunk = (ops.size() + n - 1) / n;
        bool dropped = false;
        for (size_t at = 0; at < ops.size() && clock::now() < deadline; at += chunk) {
            std::vector<Op> candidate(ops.begin(), ops.begin() + at);
            candidate.insert(candidate.end(), ops.begin() + std::min(ops.size(), at + chunk), ops.end());
            if (fails(&candidate)) {
                ops = candidate;
                n = std::max<size_t>(n - 1, 2);
                dropped = true;
                break;
            }
        }
        if (!dropped) {
            if (n >= ops.size())
                break;
            n = std::min(ops.size(), n * 2);
        }
    }
    return ops;
}

std::string failure_report(const RunPlan &plan, const Failure &f, const std::vector<Op> &ops, bool shrinking)
{
    const char *kind = plan.card ? "pre-formatted card" : "normal volume";
    std::ostringstream o;
    o << "model mismatch on a " << kind << ", seed " << plan.seed << ", ";
    if (f.where == "step")
        o << "step " << f.step + 1 << " of " << plan.steps << ": " << op_text(ops[f.step]) << "\n";
    else
        o << "after the last of " << f.step << " steps (" << f.where << ")\n";
    o << "  " << f.text << "\n";
    const uint32_t replay_steps = f.where == "step" ? f.step + 1 : f.step;
    o << "  replay: HOLVIK_MODEL_SEED=" << plan.seed << " HOLVIK_MODEL_STEPS=" << replay_steps
      << " test_files --gtest_filter=ModelTest." << (plan.card ? "PreformattedCard" : "NormalVolume") << "\n";
    std::vector<Op> lead(ops.begin(), ops.begin() + std::min<size_t>(ops.size(), replay_steps));
    if (shrinking)
        lead = shrink(plan, lead, f);
    // The shrunk operations replayed once more, with what the model says each returns.
    std::vector<std::string> predicted;
    Figures scratch;
    Failure again;
    RunPlan replay = plan;
    replay.end_checks = f.where == "end";
    const bool passed = run_sequence(replay, &lead, nullptr, &predicted, &scratch, &again);
    o << "  the operations that lead there" << (shrinking ? " (shrunk to " + std::to_string(lead.size()) + " of " +
                                                                std::to_string(replay_steps) + ")" : "")
      << ", each with what the model says it returns:\n";
    for (size_t i = 0; i < lead.size(); i++)
        o << "    " << i + 1 << ". " << op_text(lead[i]) << "  =>  " << (i < predicted.size() ? predicted[i] : "?")
          << "\n";
    if (passed)
        o << "  (the shrunk sequence no longer fails on its own)\n";
    else
        o << "  the shrunk sequence fails at "
          << (again.where == "step" ? "step " + std::to_string(again.step + 1) : again.where)
          << ": " << again.text << "\n";
    return o.str();
}

void print_figures(const char *kind, const Figures &f, uint64_t seed_base, double seconds)
{
    std::ostringstream o;
    o << "[ model    ] " << kind << ": " << f.seeds << " seeds from " << seed_base << ", " << f.steps << " steps, "
      << f.failures << " failures, " << seconds << " s\n";
    o << "[ model    ]   operations (refusals the model predicted):";
    for (const auto &[name, n] : f.ops) {
        auto it = f.refused.find(name);
        o << " " << name << " " << n << " (" << (it == f.refused.end() ? 0 : it->second) << ")";
    }
    o << "\n[ model    ]   checked: " << f.checks.listings << " listings, " << f.checks.files << " files ("
      << f.checks.bytes << " bytes), " << f.checks.trees << " whole trees, " << f.peer_files << " files by mtype\n";
    o << "[ model    ]   guards on:";
    for (int g = 0; g < GUARD_COUNT; g++)
        if (guarded(Guard(g)))
            o << " " << GUARD_NAMES[g];
    o << "\n";
    std::cout << o.str() << std::flush;
}

void run_suite(bool card, uint32_t default_seeds, uint32_t default_steps)
{
    const char *kind = card ? "pre-formatted card" : "normal volume";
    const bool one = getenv("HOLVIK_MODEL_SEED") != nullptr;
    const uint64_t base =
        one ? env_number("HOLVIK_MODEL_SEED", 0) : env_number("HOLVIK_MODEL_SEED_BASE", card ? 2000 : 1000);
    const uint64_t seeds = one ? 1 : env_number("HOLVIK_MODEL_SEEDS", default_seeds);
    // On a disk every flush reaches it: the default run is cut to a fifth.
    if (!images_in_memory() && !getenv("HOLVIK_MODEL_STEPS")) {
        default_steps /= 5;
        std::cout << "[ model    ] images on a disk (" << image_base() << "): " << default_steps
                  << " steps per seed; HOLVIK_MODEL_TMPDIR can name a tmpfs\n";
    }
    const uint32_t steps = uint32_t(env_number("HOLVIK_MODEL_STEPS", default_steps));
    const uint64_t reports = env_number("HOLVIK_MODEL_REPORTS", 3);
    const bool shrinking = env_number("HOLVIK_MODEL_SHRINK", 1) != 0;
    Figures figures;
    const auto started = std::chrono::steady_clock::now();
    for (uint64_t s = 0; s < seeds; s++) {
        RunPlan plan;
        plan.card = card;
        plan.seed = base + s;
        plan.steps = steps;
        std::vector<Op> ops;
        Failure f;
        figures.seeds++;
        const bool passed = run_sequence(plan, nullptr, &ops, nullptr, &figures, &f);
        if (seeds <= 50)
            std::cout << "[ model    ] " << kind << ", seed " << plan.seed << ": " << ops.size() << " steps, "
                      << (passed ? "as the model says" : "MISMATCH") << "\n"
                      << std::flush;
        if (passed)
            continue;
        figures.failures++;
        if (figures.failures <= reports)
            ADD_FAILURE() << failure_report(plan, f, ops, shrinking);
        else
            ADD_FAILURE() << "model mismatch on a " << kind << ", seed " << plan.seed << " (not shrunk: "
                          << reports << " reports made)\n  " << f.text;
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    print_figures(kind, figures, base, seconds);
    ::testing::Test::RecordProperty("steps", std::to_string(figures.steps));
    ::testing::Test::RecordProperty("failures", std::to_string(figures.failures));
}

TEST(ModelTest, NormalVolume) { run_suite(false, 8, 500); }

TEST(ModelTest, PreformattedCard) { run_suite(true, 8, 400); }

} // namespace
