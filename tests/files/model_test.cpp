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
#include "model_generate.h"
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
