// The operations of the model-based test of the path operations
// (model_test.cpp), each with every argument spelled out so that a recorded
// sequence replays without the generator; what an operation returned, call
// by call; the switches that keep the sequences away from known faults; and
// the small helpers the model and the generator share.
#pragma once
#include "model_tree.h"

#include "fs/fs.h"
#include "support/image.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace holvik_model {

// ---------------------------------------------------------------------------
// Switches that keep the sequences within what the model predicts
// ---------------------------------------------------------------------------
// Each switch keeps the sequences away from behaviour the model does not
// follow (so far only a mount option), or, while one is open, from a known
// library fault; a fault's switch goes with its fix.
// HOLVIK_MODEL_UNGUARD=name[,name...] (or "all") turns switches off for one
// run, to watch what they keep away.
enum Guard {
    // Names compare exactly unless the volume is mounted with
    // FS_MOUNT_NOCASE: the names of one directory differ ignoring case, and
    // every path spells a name as it was made. Unguarded, the model expects
    // names to match ignoring case and the sequences use other spellings.
    GUARD_NAME_CASE,
    GUARD_COUNT
};

inline const char *const GUARD_NAMES[GUARD_COUNT] = {"name-case"};

inline bool guarded(Guard g)
{
    static const std::vector<bool> on = [] {
        std::vector<bool> v(GUARD_COUNT, true);
        const char *off = getenv("HOLVIK_MODEL_UNGUARD");
        const std::string list = off ? std::string(",") + off + "," : "";
        for (int i = 0; i < GUARD_COUNT; i++)
            if (list.find(",all,") != std::string::npos ||
                list.find(std::string(",") + GUARD_NAMES[i] + ",") != std::string::npos)
                v[i] = false;
        return v;
    }();
    return on[g];
}

inline uint64_t env_number(const char *name, uint64_t fallback)
{
    const char *v = getenv(name);
    return v && *v ? strtoull(v, nullptr, 0) : fallback;
}

// ---------------------------------------------------------------------------
// Operations
// ---------------------------------------------------------------------------
enum class OpKind {
    Mkdir,
    Create,
    Write,
    Append,
    Truncate,
    Remove,
    Rename,
    Put,
    Copy,
    Read,
    Stat,
    Remount,
    Fill, // many files made in one directory
    Count
};

inline const char *op_name(OpKind k)
{
    static const char *const names[] = {"mkdir", "create", "write", "append", "truncate", "remove", "rename",
                                        "put",   "copy",   "read",  "stat",   "remount",  "fill"};
    return names[int(k)];
}

// One operation with every argument spelled out, so that a recorded
// sequence replays without the generator.
struct Op {
    OpKind kind = OpKind::Stat;
    std::string path, path2;
    uint32_t mode = 0;    // Create: open mode (0: fs_create); Put: mode; Remount: extra mount flags
    uint32_t offset = 0;  // Write, Read: position
    uint32_t length = 0;  // content length; Truncate: the new length; Read: bytes asked for
    uint32_t seed = 0;    // content pattern
    uint32_t pieces = 1;  // writes of the content, one fs_write each
    bool handle = true;   // Truncate: through fs_open + fs_ftruncate (false: fs_truncate)
    bool sized = true;    // Put: the content's length is passed (false: 0, unknown)
    int64_t fail_at = -1; // Put: the source fails (DEVICE) once it gave this many bytes; -1: never
    std::vector<std::string> names; // Fill: the files fs_create makes in the directory, in order
};

inline std::string quoted(const std::string &s) { return "\"" + s + "\""; }

inline std::string op_text(const Op &op)
{
    std::ostringstream o;
    o << op_name(op.kind);
    switch (op.kind) {
    case OpKind::Remount:
        if (op.mode & FS_MOUNT_READONLY)
            o << " read-only";
        if (op.mode & FS_MOUNT_NOCASE)
            o << " with FS_MOUNT_NOCASE";
        return o.str();
    case OpKind::Rename:
    case OpKind::Copy:
        return o.str() + " " + quoted(op.path) + " -> " + quoted(op.path2);
    default:
        break;
    }
    o << " " << quoted(op.path);
    switch (op.kind) {
    case OpKind::Create:
        o << " mode " << op.mode;
        if (op.mode && op.length)
            o << ", " << op.length << " bytes (seed " << op.seed << ") in " << op.pieces << " writes";
        break;
    case OpKind::Write:
        o << " at " << op.offset << ", " << op.length << " bytes (seed " << op.seed << ") in " << op.pieces
          << " writes";
        break;
    case OpKind::Append:
        o << ", " << op.length << " bytes (seed " << op.seed << ") in " << op.pieces << " writes";
        break;
    case OpKind::Truncate:
        o << " to " << op.length << (op.handle ? " (fs_ftruncate on a handle)" : " (fs_truncate)");
        break;
    case OpKind::Put:
        o << ", " << op.length << " bytes (seed " << op.seed << ")" << (op.sized ? "" : ", length not given")
          << (op.mode & FS_OPEN_EXCLUSIVE ? ", exclusive" : "");
        if (op.fail_at >= 0)
            o << ", the source failing after " << op.fail_at << " bytes";
        break;
    case OpKind::Fill:
        o << " with " << op.names.size() << " files:";
        for (const std::string &n : op.names)
            o << " " << quoted(n);
        break;
    case OpKind::Read:
        o << " at " << op.offset << ", " << op.length << " bytes";
        break;
    default:
        break;
    }
    return o.str();
}

inline std::vector<uint8_t> content(const Op &op) { return pattern_bytes(op.length, op.seed); }

// The bounds of write i of an operation's content.
inline uint32_t piece_start(const Op &op, uint32_t i) { return uint32_t(uint64_t(op.length) * i / op.pieces); }

// What an operation returned, call by call: "open SUCCESS, write NOSPACE,
// close SUCCESS"; a run of equal calls as one, "create SUCCESS x12".
class Outcome {
public:
    void add(const char *call, int code, const std::string &extra = "")
    {
        const std::string c = std::string(call) + " " + fs_result_text(code) + extra;
        if (!calls_.empty() && calls_.back().first == c)
            calls_.back().second++;
        else
            calls_.push_back({c, 1});
    }
    std::string text() const
    {
        std::string t;
        for (const auto &[c, n] : calls_)
            t += (t.empty() ? "" : ", ") + c + (n > 1 ? " x" + std::to_string(n) : "");
        return t;
    }

private:
    std::vector<std::pair<std::string, uint32_t>> calls_;
};

// ---------------------------------------------------------------------------
// Helpers of the model
// ---------------------------------------------------------------------------
// A name the library accepts for a new entry: not empty, no space first or
// last, no control byte, none of the nine bytes a name may not hold.
inline bool name_valid(const std::string &n)
{
    if (n.empty() || n.front() == ' ' || n.back() == ' ')
        return false;
    for (char c : n)
        if (static_cast<signed char>(c) < 0x20 || strchr("\"*/:<>?\\|", c))
            return false;
    return true;
}

inline uint32_t groups_for(uint64_t bytes, uint32_t group) { return uint32_t((bytes + group - 1) / group); }

inline ModelDir *add_model_dir(ModelDir *parent, const std::string &name)
{
    ModelEntry e;
    e.kind = ModelEntry::DIR;
    e.name = name;
    e.groups = 1;
    e.dir.reset(new ModelDir);
    e.dir->parent = parent;
    parent->entries.push_back(std::move(e));
    return parent->entries.back().dir.get();
}

inline void add_model_placeholder(ModelDir *dir, const std::string &name, uint32_t groups)
{
    ModelEntry e;
    e.kind = ModelEntry::PLACEHOLDER;
    e.name = name;
    e.groups = groups;
    dir->entries.push_back(std::move(e));
}

} // namespace holvik_model
