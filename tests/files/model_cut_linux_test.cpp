// The model-based sequences (model_test.cpp) with power cuts at random:
// from the seed, an operation and a write within it are picked, and the
// power goes there, cleanly or (unflushed) with the writes since the last
// flush kept, dropped or torn at random. After the next mount every path
// must read as the model had it just before the operation that was cut or
// just after it, and the independent checker must find the card clean. A
// sequence goes on from the state found: one of the two, or, after an
// operation made of several calls, the model takes what the card holds for
// the paths it left part-done.
//
// The run: HOLVIK_MODEL_SEEDS, HOLVIK_MODEL_SEED_BASE, HOLVIK_MODEL_STEPS
// as for the plain sequences (scripts/model_soak.sh --cuts runs a long one);
// HOLVIK_MODEL_SEED=S runs one seed alone, and a failure prints that line.
#include "model_generate.h"
#include "model_volume.h"

#include "fs/device/sector0_keep.h"
#include "fs/files/dircache.h"
#include "fs/files/entry.h"
#include "support/fault_device.h"
#include "support/power_cut.h"
#include "tools/check/volume_checker.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>

namespace {

using namespace holvik_model;

// The ops between cuts, and the writes into the chosen op a cut may fall
// after (an op writing fewer passes the cut on to the next that writes).
constexpr uint32_t OPS_BETWEEN_CUTS = 12;
constexpr uint32_t CUT_WRITE_SPAN = 40;

// One path as a reader finds it: a directory with its count of
// placeholders and, on a card, its entries in directory order, placeholders
// as "*" (an operation there may move a name into a placeholder's slot:
// two states can list alike and differ only in which slot is free, which
// the next name to take one shows), or a file with its attributes and
// bytes (and, from the model, which of them it knows).
struct Node {
    bool dir = false;
    uint32_t attr = 0;
    uint32_t placeholders = 0;
    std::vector<uint8_t> bytes, known;
    std::vector<std::string> order;
};
using Tree = std::map<std::string, Node>;

void model_tree(const ModelDir *dir, bool card, Tree *out)
{
    const std::string path = model_dir_path(dir);
    Node &node = (*out)[path];
    node = Node{true, 0x10, dir->placeholders(), {}, {}, {}};
    for (const ModelEntry &e : dir->entries)
        if (card)
            node.order.push_back(e.live() ? e.name : "*");
    for (const ModelEntry &e : dir->entries) {
        if (e.kind == ModelEntry::DIR)
            model_tree(e.dir.get(), card, out);
        else if (e.kind == ModelEntry::FILE)
            (*out)[model_join(path, e.name)] = Node{false, 0x20u | (e.read_only ? 0x01u : 0u), 0, e.bytes, e.known, {}};
    }
}

// The volume's tree through the library; "" or what could not be read.
std::string volume_tree(fs_volume *vol, const std::string &path, bool card, Tree *out)
{
    fs_dir d;
    fs_result r = fs_opendir(vol, path.c_str(), FS_OPEN_READONLY, &d);
    if (r != FS_SUCCESS)
        return "opening " + quoted(path) + ": " + fs_result_text(r);
    Node &node = (*out)[path];
    node.dir = true;
    node.attr = 0x10;
    std::vector<fs_dirent> entries;
    fs_dirent e;
    while ((r = fs_readdir(&d, &e)) == FS_SUCCESS)
        if (strcmp(e.long_name, ".") != 0 && strcmp(e.long_name, "..") != 0)
            entries.push_back(e);
    const fs_result counted = fs_dir_free_slots(&d, &node.placeholders);
    // The listing has loaded the whole directory into the handle's cache,
    // which holds the placeholders too.
    for (uint32_t i = 0; card && d.dircache && i < d.dircache->count; i++) {
        const fs_dirent &rec = d.dircache->records[i];
        if (rec.attr != 0 && strcmp(rec.long_name, ".") != 0 && strcmp(rec.long_name, "..") != 0)
            node.order.push_back(rec.attr == ATTR_PLACEHOLDER ? "*" : rec.long_name);
    }
    fs_closedir(&d);
    if (r != FS_EOF || counted != FS_SUCCESS)
        return "listing " + quoted(path) + ": " + fs_result_text(r != FS_EOF ? r : counted);
    for (const fs_dirent &entry : entries) {
        const std::string child = model_join(path, entry.long_name);
        if (entry.attr & 0x10) {
            const std::string fault = volume_tree(vol, child, card, out);
            if (!fault.empty())
                return fault;
            continue;
        }
        Node &file = (*out)[child];
        file.attr = entry.attr;
        file.bytes.assign(entry.size, 0);
        fs_file f;
        uint32_t got = 0;
        r = fs_open(vol, child.c_str(), FS_OPEN_READONLY, &f);
        if (r == FS_SUCCESS && entry.size != 0)
            r = fs_read(&f, file.bytes.data(), entry.size, &got);
        fs_close(&f);
        if (r != FS_SUCCESS || got != entry.size)
            return "reading " + quoted(child) + ": " + fs_result_text(r) + ", " + std::to_string(got) + " of " +
                   std::to_string(entry.size) + " bytes";
    }
    return "";
}

// whole: a directory's placeholders and order count too.
bool same(const Node &got, const Node &want, bool whole)
{
    if (got.dir != want.dir || got.attr != want.attr || got.bytes.size() != want.bytes.size())
        return false;
    if (got.dir)
        return !whole || (got.placeholders == want.placeholders && got.order == want.order);
    for (size_t i = 0; i < got.bytes.size(); i++)
        if (want.known[i] && got.bytes[i] != want.bytes[i])
            return false;
    return true;
}

bool same_tree(const Tree &got, const Tree &want)
{
    if (got.size() != want.size())
        return false;
    for (auto g = got.begin(), w = want.begin(); g != got.end(); ++g, ++w)
        if (g->first != w->first || !same(g->second, w->second, true))
            return false;
    return true;
}

std::string node_text(const Tree &tree, const std::string &path)
{
    auto it = tree.find(path);
    if (it == tree.end())
        return "absent";
    if (it->second.dir)
        return "directory, " + std::to_string(it->second.placeholders) + " placeholders";
    return "file of " + std::to_string(it->second.bytes.size()) + " bytes, attr " + std::to_string(it->second.attr);
}

// A file cut off between the calls of a handle's open, writes and close:
// the library promises only that every byte its length covers was written
// there, by the file before or after (an open that creates or truncates
// leaves it shorter for a while).
bool written_there(const Node &got, const Node *old_file, const Node *new_file)
{
    if (got.dir)
        return false;
    size_t longest = 0;
    bool attr = false;
    for (const Node *w : {old_file, new_file})
        if (w && !w->dir) {
            longest = std::max(longest, w->bytes.size());
            attr = attr || w->attr == got.attr;
        }
    if (!attr || got.bytes.size() > longest)
        return false;
    auto by = [&](const Node *w, size_t i) {
        return w && !w->dir && i < w->bytes.size() && (!w->known[i] || w->bytes[i] == got.bytes[i]);
    };
    for (size_t i = 0; i < got.bytes.size(); i++)
        if (!by(old_file, i) && !by(new_file, i))
            return false;
    return true;
}

// Each path old or new on its own: the operations made of several calls
// (a handle's open, writes and close; many creations) promise no more.
// Returns the paths that are neither.
std::string per_path(const Tree &got, const Tree &old_tree, const Tree &new_tree)
{
    std::map<std::string, int> paths;
    for (const Tree *t : {&got, &old_tree, &new_tree})
        for (const auto &[path, node] : *t)
            paths[path] = 0;
    std::string fault;
    for (const auto &[path, unused] : paths) {
        auto g = got.find(path), o = old_tree.find(path), n = new_tree.find(path);
        auto matches = [&](Tree::const_iterator w, const Tree &t) {
            if (g == got.end() || w == t.end())
                return g == got.end() && w == t.end();
            return same(g->second, w->second, false);
        };
        const Node *old_node = o == old_tree.end() ? nullptr : &o->second;
        const Node *new_node = n == new_tree.end() ? nullptr : &n->second;
        if (!matches(o, old_tree) && !matches(n, new_tree) &&
            !(g != got.end() && written_there(g->second, old_node, new_node)))
            fault += "  " + quoted(path) + ": " + node_text(got, path) + "; before " + node_text(old_tree, path) +
                     ", after " + node_text(new_tree, path) + "\n";
    }
    return fault;
}

// Where a tree is neither state although each path is one of them: which
// paths read only as before and which only as after (placeholders and
// directory order counted).
std::string mix_text(const Tree &got, const Tree &old_tree, const Tree &new_tree)
{
    std::string out;
    for (const auto &[path, node] : got) {
        auto o = old_tree.find(path), n = new_tree.find(path);
        const bool as_old = o != old_tree.end() && same(node, o->second, true);
        const bool as_new = n != new_tree.end() && same(node, n->second, true);
        if (as_old != as_new)
            out += "  " + quoted(path) + " reads as " + (as_old ? "before" : "after") + ": " + node_text(got, path) +
                   "\n";
    }
    return out;
}

bool several_calls(const Op &op, bool in_place)
{
    switch (op.kind) {
    case OpKind::Put:
        // Only a put that swaps whole groups is one step; one rewriting a
        // file in place (the library says so through fs_put's in_place)
        // truncates it first.
        return in_place;
    case OpKind::Create:
        return op.mode != 0;
    case OpKind::Write:
    case OpKind::Append:
    case OpKind::Fill:
        return true;
    case OpKind::Truncate:
        return op.handle;
    default:
        return false;
    }
}

// A several-call operation cut off part-way: the model takes what the card
// holds for each path that reads as neither state, so the sequence goes on
// from there. per_path has vouched for every such path (each file holds
// only bytes the old or new file had at each position; a name is there or
// not as before or after), so this only writes down which. A name the card
// lacks was made by the operation: it goes again (on a card its entry
// turns back into the placeholder it took, keeping its groups). Returns ""
// or why the card's state could not be taken.
std::string take_card_state(Model *m, const Tree &got, const Tree &new_tree)
{
    std::map<std::string, int> paths;
    for (const Tree *t : {&got, &new_tree})
        for (const auto &[path, node] : *t)
            if (!node.dir)
                paths[path] = 0;
    for (const auto &[path, unused] : paths) {
        auto g = got.find(path), n = new_tree.find(path);
        if (g != got.end() && n != new_tree.end() && same(g->second, n->second, true))
            continue;
        ModelPath p = m->resolve(path);
        ModelEntry *e = p.walk ? nullptr : m->find(p.dir, p.last).entry;
        if (!e || e->kind != ModelEntry::FILE)
            return quoted(path) + " is no file in the model";
        if (g == got.end()) {
            if (m->card) {
                e->kind = ModelEntry::PLACEHOLDER;
                e->name.clear();
                e->bytes.clear();
                e->known.clear();
                e->read_only = false;
            } else {
                p.dir->entries.erase(p.dir->entries.begin() + p.dir->index_of(e));
            }
            continue;
        }
        e->bytes = g->second.bytes;
        e->known.assign(e->bytes.size(), 1);
        e->read_only = (g->second.attr & 0x01) != 0;
        if (!m->card)
            e->groups = std::max(e->groups, groups_for(e->bytes.size(), m->group));
    }
    Tree now;
    model_tree(&m->root, m->card, &now);
    return same_tree(got, now) ? "" : "the model rebuilt from the card still differs from it";
}

struct CutFigures {
    uint64_t seeds = 0, steps = 0, cuts = 0, clean = 0, unflushed = 0, as_before = 0, as_after = 0, mixed = 0,
             failures = 0;
};

struct Run {
    bool card;
    uint64_t seed;
    uint32_t steps;
};

// One sequence; "" when every step and every cut held, else what did not.
std::string run_with_cuts(const Run &run, CutFigures *figures)
{
    Volume v(run.card);
    if (v.made() != FS_SUCCESS || v.mount() != FS_SUCCESS)
        return "making and mounting the volume failed";
    Model m(run.card, v.group());
    v.initial_model(&m);
    Generator gen(run.seed, m);
    Rng cuts(run.seed ^ 0x6375747321ull);
    CheckCounts counts;
    Checker check(v, m, counts);
    std::unique_ptr<FaultDevice> dev(new FaultDevice);
    dev->track_pending = true;
    uint32_t cut_step = cuts.below(OPS_BETWEEN_CUTS);
    Model before(run.card, m.group);
    std::string fault;
    for (uint32_t i = 0; i < run.steps; i++) {
        const Op op = gen.next();
        if (i == cut_step)
            dev->cut_after_write = dev->writes + 1 + cuts.below(CUT_WRITE_SPAN);
        const bool armed = dev->cut_after_write != 0;
        if (armed)
            before.copy_from(m);
        std::vector<uint8_t> want_read, want_known, got_read;
        const std::string want = m.apply(op, &want_read, &want_known);
        const std::string got = execute(v, op, &got_read);
        figures->steps++;
        const std::string at = "step " + std::to_string(i + 1) + ", " + op_text(op);
        if (!dev->power_cut()) {
            if (got != want)
                return at + ": expected " + want + ", got " + got;
            if (op.kind == OpKind::Read &&
                !(fault = Checker::compare_bytes("read of " + op.path, got_read, want_read, want_known)).empty())
                return at + ": " + fault;
            if (!(fault = check.touched(op)).empty())
                return at + ": " + fault;
            continue;
        }

        // The power is gone: nothing the process held survives.
        const uint64_t cut_write = dev->cut_after_write;
        const std::vector<FaultDevice::PendingWrite> pending = dev->pending();
        fs_unmount(v.vol());
        dev.reset();
        sector0_forget_all();
        figures->cuts++;
        std::string how = "clean";
        if (cuts.below(2)) {
            figures->unflushed++;
            how = "unflushed, " + std::to_string(pending.size()) + " pending: " +
                  cut_apply_random_outcome(v.path(), pending, cuts.next());
        } else {
            figures->clean++;
        }
        const std::string where = at + ", cut after write " + std::to_string(cut_write) + " (" + how + ")";
        fs_result r = v.mount();
        if (r != FS_SUCCESS)
            return where + ": the next mount: " + fs_result_text(r);
        Tree got_tree, old_tree, new_tree;
        fault = volume_tree(v.vol(), "", run.card, &got_tree);
        fs_unmount(v.vol());
        if (!fault.empty())
            return where + ": " + fault;
        const CheckReport report = check_volume(v.path(), v.start());
        if (!report.read || !report.findings.empty())
            return where + ": checker: " + check_findings_text(report);
        model_tree(&before.root, run.card, &old_tree);
        model_tree(&m.root, run.card, &new_tree);
        const bool as_before = same_tree(got_tree, old_tree), as_after = same_tree(got_tree, new_tree);
        if (!as_before && !as_after) {
            fault = per_path(got_tree, old_tree, new_tree);
            if (!several_calls(op, m.in_place))
                fault = "  the tree as a whole; paths that are neither:\n" +
                        (fault.empty() ? "  (none: a mix of the two)\n" + mix_text(got_tree, old_tree, new_tree)
                                       : fault);
            if (!fault.empty())
                return where + ": neither before nor after it:\n" + fault;
            if (!(fault = take_card_state(&m, got_tree, new_tree)).empty())
                return where + ": " + fault;
            figures->mixed++;
        }
        figures->as_before += as_before && !as_after;
        figures->as_after += as_after;
        if (as_before && !as_after)
            m.copy_from(before);
        m.read_only_mount = false;
        dev.reset(new FaultDevice);
        dev->track_pending = true;
        if ((r = v.mount()) != FS_SUCCESS)
            return where + ": mounting to go on: " + fs_result_text(r);
        cut_step = i + 1 + cuts.below(OPS_BETWEEN_CUTS);
    }
    dev.reset();
    if (!(fault = check.tree(&m.root)).empty())
        return "whole tree at the end: " + fault;
    fs_unmount(v.vol());
    const CheckReport report = check_volume(v.path(), v.start());
    if (!report.read || !report.findings.empty())
        return "checker at the end: " + check_findings_text(report);
    return "";
}

void run_cut_suite(bool card, uint32_t default_seeds, uint32_t default_steps)
{
    const char *kind = card ? "pre-formatted card" : "normal volume";
    const bool one = getenv("HOLVIK_MODEL_SEED") != nullptr;
    const uint64_t base =
        one ? env_number("HOLVIK_MODEL_SEED", 0) : env_number("HOLVIK_MODEL_SEED_BASE", card ? 4000 : 3000);
#ifdef __SANITIZE_ADDRESS__
    // Every access checked makes a step some twenty times dearer: the
    // default run there is a quarter of the seeds, enough to reach each
    // kind of cut.
    default_seeds = std::max(1u, default_seeds / 4);
#endif
    // On a disk every flush reaches it: the default run is cut to a fifth.
    if (!images_in_memory() && !getenv("HOLVIK_MODEL_STEPS"))
        default_steps /= 5;
    const uint64_t seeds = one ? 1 : env_number("HOLVIK_MODEL_SEEDS", default_seeds);
    const uint32_t steps = uint32_t(env_number("HOLVIK_MODEL_STEPS", default_steps));
    CutFigures f;
    const auto started = std::chrono::steady_clock::now();
    for (uint64_t s = 0; s < seeds; s++) {
        const Run run{card, base + s, steps};
        f.seeds++;
        const std::string fault = run_with_cuts(run, &f);
        if (fault.empty())
            continue;
        f.failures++;
        ADD_FAILURE() << "power cut on a " << kind << ", seed " << run.seed << ": " << fault
                      << "\n  replay: HOLVIK_MODEL_SEED=" << run.seed << " HOLVIK_MODEL_STEPS=" << steps
                      << " test_files --gtest_filter=ModelCuts." << (card ? "PreformattedCard" : "NormalVolume");
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::cout << "[ cuts     ] " << kind << ": " << f.seeds << " seeds from " << base << ", " << f.steps << " steps, "
              << f.cuts << " cuts (" << f.clean << " clean, " << f.unflushed << " unflushed; " << f.as_before
              << " read as before, " << f.as_after << " as after, " << f.mixed << " mixed), " << f.failures
              << " failures, " << seconds << " s\n"
              << std::flush;
}

TEST(ModelCuts, NormalVolume) { run_cut_suite(false, 8, 150); }

TEST(ModelCuts, PreformattedCard) { run_cut_suite(true, 8, 150); }

} // namespace
