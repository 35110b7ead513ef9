// The model of the model-based test: what each operation must do to the
// tree and what it must return, refusals included, each checked in the
// library's own order (a walk before a lookup, a lookup before the name's
// validity, and so on).
#pragma once
#include "model_ops.h"

#include <algorithm>

namespace holvik_model {

// What each operation must do to the tree, and return.
class Model {
public:
    Model(bool card, uint32_t group) : card(card), group(group) {}

    bool card;
    uint32_t group; // bytes per group
    ModelDir root;
    // Mounted with FS_MOUNT_READONLY: every change is refused, each where
    // the library first looks at a handle or the volume.
    bool read_only_mount = false;
    // The last operation rewrote an existing file in its own groups (a put
    // on a card with no placeholder to take the content): truncated, then
    // written, so a cut may leave any part of that.
    bool in_place = false;

    // This model made a copy of another: the tree and the mount it assumes.
    void copy_from(const Model &o)
    {
        card = o.card;
        group = o.group;
        read_only_mount = o.read_only_mount;
        model_copy_dir(o.root, &root);
    }

    ModelPath resolve(const std::string &path)
    {
        return model_resolve(&root, path, {FS_FILE_NOT_FOUND, FS_NOT_DIR, FS_INVALID_NAME}, nocase());
    }
    ModelFound find(ModelDir *dir, const std::string &name) { return model_find(dir, name, nocase()); }

    // Predicts the operation and changes the tree as it must; expected_read
    // gets the bytes a Read must give (and which of them are known).
    std::string apply(const Op &op, std::vector<uint8_t> *expected_read, std::vector<uint8_t> *expected_known)
    {
        Outcome o;
        in_place = false;
        switch (op.kind) {
        case OpKind::Mkdir: o.add("mkdir", mkdir(op.path)); break;
        case OpKind::Create: create(op, &o); break;
        case OpKind::Write:
        case OpKind::Append: write(op, &o); break;
        case OpKind::Truncate: truncate(op, &o); break;
        case OpKind::Remove: o.add("remove", remove(op.path)); break;
        case OpKind::Rename: o.add("rename", rename(op.path, op.path2)); break;
        case OpKind::Put: {
            const int code = put(op);
            o.add("put", code, in_place ? " in place" : "");
            break;
        }
        case OpKind::Copy: o.add("copy", copy(op.path, op.path2)); break;
        case OpKind::Read: read(op, &o, expected_read, expected_known); break;
        case OpKind::Stat: stat(op.path, &o); break;
        case OpKind::Remount:
            o.add("unmount", FS_SUCCESS);
            o.add("mount", FS_SUCCESS);
            read_only_mount = op.mode & FS_MOUNT_READONLY;
            break;
        case OpKind::Fill:
            for (const std::string &name : op.names) {
                Op one;
                one.kind = OpKind::Create;
                one.path = model_join(op.path, name);
                create(one, &o);
            }
            break;
        case OpKind::Count: break;
        }
        return o.text();
    }

private:
    static bool nocase() { return !guarded(GUARD_NAME_CASE); }

    int mkdir(const std::string &path)
    {
        if (model_path_is_root(path))
            return FS_SUCCESS;
        ModelPath p = resolve(path);
        if (p.walk)
            return p.walk;
        if (find(p.dir, p.last).exists())
            return FS_FILE_DUPLICATED;
        if (read_only_mount)
            return FS_READONLY;
        if (!name_valid(p.last))
            return FS_INVALID_NAME;
        if (card)
            return FS_INVALID_PARAM; // a directory would need groups of its own
        add_model_dir(p.dir, p.last);
        return FS_SUCCESS;
    }

    // A new file named name in dir: on a card the first placeholder takes
    // it. Null with *code when it cannot be made.
    ModelEntry *make_file(ModelDir *dir, const std::string &name, bool read_only, int *code)
    {
        if (read_only_mount) {
            *code = FS_READONLY;
            return nullptr;
        }
        if (!name_valid(name)) {
            *code = FS_INVALID_NAME;
            return nullptr;
        }
        ModelEntry *e;
        if (card) {
            const int i = dir->first_placeholder(0, group);
            if (i < 0) {
                *code = FS_NOSPACE;
                return nullptr;
            }
            e = &dir->entries[size_t(i)];
        } else {
            dir->entries.emplace_back();
            e = &dir->entries.back();
            e->groups = 0;
        }
        e->kind = ModelEntry::FILE;
        e->name = name;
        e->bytes.clear();
        e->known.clear();
        e->read_only = read_only;
        *code = FS_SUCCESS;
        return e;
    }

    // The file an open without FS_OPEN_CREATE finds; null with *code.
    ModelEntry *existing_file(const std::string &path, int *code)
    {
        ModelPath p = resolve(path);
        *code = p.walk;
        if (p.walk)
            return nullptr;
        ModelFound f = find(p.dir, p.last);
        if (!f.exists())
            *code = FS_FILE_NOT_FOUND;
        else if (!f.is_file())
            *code = FS_NOT_FILE;
        return *code ? nullptr : f.entry;
    }

    // The writes of an operation's content from pos on, one per piece; a
    // refused write ends them. A card's file never grows past its groups:
    // the bytes inside the file are written, then NOSPACE.
    void write_pieces(ModelEntry *file, uint32_t pos, bool read_only, const Op &op, Outcome *o)
    {
        const std::vector<uint8_t> data = content(op);
        for (uint32_t i = 0; i < op.pieces; i++) {
            const uint32_t a = piece_start(op, i), b = piece_start(op, i + 1);
            if (a == b)
                continue;
            if (read_only) {
                o->add("write", FS_READONLY);
                return;
            }
            const uint64_t end = uint64_t(pos) + (b - a);
            const uint32_t inside = uint32_t(std::min<uint64_t>(end, file->size()) - pos);
            std::copy(data.begin() + a, data.begin() + a + inside, file->bytes.begin() + pos);
            std::fill(file->known.begin() + pos, file->known.begin() + pos + inside, 1);
            if (end > file->size()) {
                if (card && end > uint64_t(file->groups) * group) {
                    o->add("write", FS_NOSPACE);
                    return;
                }
                file->bytes.insert(file->bytes.end(), data.begin() + a + inside, data.begin() + b);
                file->known.resize(file->bytes.size(), 1);
                if (!card)
                    file->groups = std::max(file->groups, groups_for(end, group));
            }
            pos = uint32_t(end);
            o->add("write", FS_SUCCESS);
        }
    }

    void create(const Op &op, Outcome *o)
    {
        int code = 0;
        ModelPath p = resolve(op.path);
        ModelEntry *file = nullptr;
        bool read_only = false, refused_truncation = false;
        if (!(code = p.walk)) {
            ModelFound f = find(p.dir, p.last);
            if (f.exists()) {
                if (op.mode & FS_OPEN_EXCLUSIVE)
                    code = FS_FILE_DUPLICATED;
                else if (!f.is_file())
                    code = FS_NOT_FILE;
                else {
                    file = f.entry;
                    read_only = (op.mode & FS_OPEN_READONLY) || file->read_only || read_only_mount;
                    // Create truncates to 0 and keeps the groups; a read-only
                    // handle keeps the length and its close says READONLY.
                    refused_truncation = read_only && file->size() != 0;
                    if (!read_only) {
                        file->bytes.clear();
                        file->known.clear();
                    }
                }
            } else {
                read_only = op.mode & FS_OPEN_READONLY;
                file = make_file(p.dir, p.last, read_only, &code);
            }
        }
        const int closed = refused_truncation ? FS_READONLY : FS_SUCCESS;
        if (op.mode == 0) { // fs_create: the open's failure, else the close's
            o->add("create", code ? code : closed);
            return;
        }
        o->add("open", code);
        if (code)
            return;
        write_pieces(file, 0, read_only, op, o);
        o->add("close", closed);
    }

    void write(const Op &op, Outcome *o)
    {
        int code = 0;
        ModelEntry *file = existing_file(op.path, &code);
        o->add("open", code);
        if (!file)
            return;
        uint32_t pos = file->size();
        if (op.kind == OpKind::Write) {
            const bool fits = op.offset <= file->size();
            o->add("seek", fits ? FS_SUCCESS : FS_INVALID_PARAM);
            pos = op.offset;
            if (!fits) {
                o->add("close", FS_SUCCESS);
                return;
            }
        }
        write_pieces(file, pos, file->read_only || read_only_mount, op, o);
        o->add("close", FS_SUCCESS);
    }

    void truncate(const Op &op, Outcome *o)
    {
        int code = 0;
        ModelEntry *file = existing_file(op.path, &code);
        if (!file) {
            o->add(op.handle ? "open" : "truncate", code);
            return;
        }
        const uint32_t length = op.length;
        int changed = FS_SUCCESS;
        if (length == file->size()) {
            // An equal length is SUCCESS before any other test.
        } else if (file->read_only || read_only_mount) {
            changed = FS_READONLY;
        } else if (length > file->size()) {
            if (card && length > uint64_t(file->groups) * group) {
                changed = FS_NOSPACE;
            } else {
                file->bytes.resize(length, 0);
                file->known.resize(length, 1);
                if (!card)
                    file->groups = std::max(file->groups, groups_for(length, group));
            }
        } else {
            file->bytes.resize(length);
            file->known.resize(length);
            if (!card)
                file->groups = std::min(file->groups, groups_for(length, group));
        }
        if (!op.handle) {
            o->add("truncate", changed);
            return;
        }
        o->add("open", FS_SUCCESS);
        o->add("ftruncate", changed);
        o->add("close", FS_SUCCESS);
    }

    int remove(const std::string &path)
    {
        ModelPath p = resolve(path);
        if (p.walk)
            return p.walk;
        if (read_only_mount)
            return FS_READONLY;
        ModelFound f = find(p.dir, p.last);
        if (!f.exists())
            return FS_FILE_NOT_FOUND;
        if (card) {
            // A file's entry becomes a placeholder keeping its name and groups.
            if (f.is_dir())
                return FS_NOT_FILE;
            f.entry->kind = ModelEntry::PLACEHOLDER;
            f.entry->bytes.clear();
            f.entry->known.clear();
            f.entry->read_only = false;
            return FS_SUCCESS;
        }
        if (f.dot)
            return FS_INVALID_NAME;
        if (f.entry->kind == ModelEntry::DIR && f.entry->dir->live_count() != 0)
            return FS_DIR_NOT_EMPTY;
        p.dir->entries.erase(p.dir->entries.begin() + p.dir->index_of(f.entry));
        return FS_SUCCESS;
    }

    int rename(const std::string &from, const std::string &to)
    {
        ModelPath a = resolve(from);
        if (a.walk)
            return a.walk;
        ModelFound source = find(a.dir, a.last);
        if (!source.exists())
            return FS_FILE_NOT_FOUND;
        ModelPath b = resolve(to);
        if (b.walk)
            return b.walk;
        if (a.dir == b.dir) {
            if (b.last.empty())
                return FS_INVALID_PARAM;
            if (read_only_mount)
                return FS_READONLY;
            if (!name_valid(b.last))
                return FS_INVALID_NAME;
            // A new spelling of the entry's own name is no duplicate; the
            // same spelling is, and any name another entry answers to.
            const ModelFound taken = find(b.dir, b.last);
            const bool other = taken.dot || (source.entry ? b.dir->find(b.last, nocase(), source.entry) != nullptr
                                                          : taken.entry != nullptr);
            if (a.last == b.last || other)
                return FS_FILE_DUPLICATED;
            if (source.dot)
                return FS_INVALID_NAME;
            source.entry->name = b.last; // in place: its position stays
            return FS_SUCCESS;
        }
        if (source.dot)
            return FS_INVALID_NAME;
        if (read_only_mount)
            return FS_READONLY;
        if (find(b.dir, b.last).exists())
            return FS_FILE_DUPLICATED;
        if (source.entry->kind == ModelEntry::DIR) {
            // On a card a directory cannot become a placeholder after a
            // move; anywhere, it cannot go into itself or below itself.
            if (card || model_within(b.dir, source.entry->dir.get()))
                return FS_INVALID_PARAM;
        }
        if (!name_valid(b.last))
            return FS_INVALID_NAME;
        if (card) {
            // The new name takes the first placeholder and the moved file's
            // groups; the old entry becomes a placeholder holding the taken
            // placeholder's groups.
            const int i = b.dir->first_placeholder(0, group);
            if (i < 0)
                return FS_NOSPACE;
            ModelEntry &taken = b.dir->entries[size_t(i)];
            ModelEntry &old = *source.entry;
            std::swap(taken.groups, old.groups);
            taken.kind = ModelEntry::FILE;
            taken.name = b.last;
            taken.bytes = std::move(old.bytes);
            taken.known = std::move(old.known);
            taken.read_only = old.read_only;
            old.kind = ModelEntry::PLACEHOLDER;
            old.bytes.clear();
            old.known.clear();
            old.read_only = false;
            return FS_SUCCESS;
        }
        ModelEntry moved = std::move(*source.entry);
        a.dir->entries.erase(a.dir->entries.begin() + a.dir->index_of(source.entry));
        moved.name = b.last;
        if (moved.dir)
            moved.dir->parent = b.dir;
        b.dir->entries.push_back(std::move(moved));
        return FS_SUCCESS;
    }

    // The target of a put or a copy's destination; null for a new file.
    // *code is the refusal.
    ModelEntry *put_target(ModelPath &p, uint32_t mode, int *code)
    {
        *code = p.walk;
        if (p.walk)
            return nullptr;
        if (p.last.empty()) {
            *code = FS_INVALID_NAME; // the root has no entry to write
            return nullptr;
        }
        ModelFound f = find(p.dir, p.last);
        if (!f.exists()) {
            *code = name_valid(p.last) ? FS_SUCCESS : FS_INVALID_NAME;
            return nullptr;
        }
        if (mode & FS_OPEN_EXCLUSIVE)
            *code = FS_FILE_DUPLICATED;
        else if (!f.is_file())
            *code = FS_NOT_FILE;
        else if (f.entry->read_only)
            *code = FS_READONLY;
        return *code ? nullptr : f.entry;
    }

    // Names new content: the whole of it or nothing.
    int publish(ModelDir *dir, const std::string &name, ModelEntry *existing, const std::vector<uint8_t> &bytes,
                const std::vector<uint8_t> &known, bool read_only, uint32_t length_given)
    {
        if (!card) {
            ModelEntry *e = existing;
            if (!e) {
                dir->entries.emplace_back();
                e = &dir->entries.back();
                e->kind = ModelEntry::FILE;
                e->name = name;
                e->read_only = read_only;
            }
            e->bytes = bytes;
            e->known = known;
            e->groups = groups_for(bytes.size(), group);
            return FS_SUCCESS;
        }
        const int i = dir->first_placeholder(length_given, group);
        if (i < 0) {
            if (!existing)
                return FS_NOSPACE;
            in_place = true;
            // In place, into the file's own groups: a length given that
            // they cannot hold is refused first, the file as it was; content
            // that turns out longer leaves it emptied.
            if (bytes.size() > uint64_t(existing->groups) * group)
                return in_place_overflow(existing, length_given);
            existing->bytes = bytes;
            existing->known = known;
            return FS_SUCCESS;
        }
        ModelEntry &taken = dir->entries[size_t(i)];
        if (bytes.size() > uint64_t(taken.groups) * group)
            return FS_NOSPACE; // the length was not given: the first placeholder was too small
        taken.kind = ModelEntry::FILE;
        taken.name = name;
        taken.bytes = bytes;
        taken.known = known;
        taken.read_only = existing ? existing->read_only : read_only;
        if (existing) {
            // The old entry becomes a placeholder keeping its groups.
            existing->kind = ModelEntry::PLACEHOLDER;
            existing->bytes.clear();
            existing->known.clear();
            existing->read_only = false;
        }
        return FS_SUCCESS;
    }

    int put(const Op &op)
    {
        if (read_only_mount)
            return FS_READONLY; // before the path is looked at
        ModelPath p = resolve(op.path);
        int code = 0;
        ModelEntry *existing = put_target(p, op.mode, &code);
        if (code)
            return code;
        const std::vector<uint8_t> bytes = content(op);
        const uint32_t given = op.sized ? op.length : 0;
        if (op.fail_at >= 0)
            return put_failing(p.dir, existing, bytes, uint32_t(op.fail_at), given);
        return publish(p.dir, p.last, existing, bytes, std::vector<uint8_t>(bytes.size(), 1), false, given);
    }

    int in_place_overflow(ModelEntry *existing, uint32_t length_given)
    {
        if (length_given == 0) {
            existing->bytes.clear();
            existing->known.clear();
        }
        return FS_NOSPACE;
    }

    // A put whose source fails (DEVICE) after it gave some bytes: nothing is
    // named. Only where a card rewrites an existing file in place does the
    // file change: emptied, it holds the bytes written before the failure.
    int put_failing(ModelDir *dir, ModelEntry *existing, const std::vector<uint8_t> &bytes, uint32_t gave,
                    uint32_t length_given)
    {
        if (!card)
            return FS_DEVICE;
        const int i = dir->first_placeholder(length_given, group);
        if (i >= 0)
            return gave > uint64_t(dir->entries[size_t(i)].groups) * group ? FS_NOSPACE : FS_DEVICE;
        if (!existing)
            return FS_NOSPACE;
        in_place = true;
        if (length_given > uint64_t(existing->groups) * group || gave > uint64_t(existing->groups) * group)
            return in_place_overflow(existing, length_given);
        existing->bytes.assign(bytes.begin(), bytes.begin() + gave);
        existing->known.assign(gave, 1);
        return FS_DEVICE;
    }

    int copy(const std::string &from, const std::string &to)
    {
        // The path forms fs_copy refuses before it looks at anything.
        std::string src = from;
        if (!src.empty() && model_separator(src[0])) {
            src.erase(0, 1);
            if (!src.empty() && model_separator(src[0]))
                return FS_INVALID_PARAM;
        }
        const std::string dst = !to.empty() && model_separator(to[0]) ? to.substr(1) : to;
        if (src.empty() || model_separator(src.back()))
            return FS_INVALID_PARAM;
        if (dst.empty() || model_separator(dst[0]) || model_separator(dst.back()))
            return FS_INVALID_PARAM;

        ModelPath s = resolve(from);
        if (s.walk)
            return s.walk;
        ModelFound f = find(s.dir, s.last);
        if (!f.exists())
            return FS_FILE_NOT_FOUND;
        if (f.is_dir())
            return FS_NOT_FILE;
        if (read_only_mount)
            return FS_READONLY;
        const std::vector<uint8_t> bytes = f.entry->bytes, known = f.entry->known;
        const bool read_only = f.entry->read_only;
        ModelPath d = resolve(to);
        int code = 0;
        put_target(d, FS_OPEN_CREATE | FS_OPEN_EXCLUSIVE, &code);
        if (code)
            return code;
        return publish(d.dir, d.last, nullptr, bytes, known, read_only, uint32_t(bytes.size()));
    }

    void read(const Op &op, Outcome *o, std::vector<uint8_t> *bytes, std::vector<uint8_t> *known)
    {
        int code = 0;
        ModelEntry *file = existing_file(op.path, &code);
        o->add("open", code);
        if (!file)
            return;
        if (op.offset > file->size()) {
            o->add("seek", FS_INVALID_PARAM);
        } else {
            o->add("seek", FS_SUCCESS);
            const uint32_t n = std::min(op.length, file->size() - op.offset);
            o->add("read", n ? FS_SUCCESS : FS_EOF, " " + std::to_string(n));
            bytes->assign(file->bytes.begin() + op.offset, file->bytes.begin() + op.offset + n);
            known->assign(file->known.begin() + op.offset, file->known.begin() + op.offset + n);
        }
        o->add("close", FS_SUCCESS);
    }

    void stat(const std::string &path, Outcome *o)
    {
        ModelPath p = resolve(path);
        if (p.walk) {
            o->add("stat", p.walk);
            return;
        }
        ModelFound f = find(p.dir, p.last);
        if (!f.exists())
            o->add("stat", FS_FILE_NOT_FOUND);
        else if (f.is_dir())
            o->add("stat", FS_SUCCESS, " directory");
        else
            o->add("stat", FS_SUCCESS,
                   " file of " + std::to_string(f.entry->size()) + (f.entry->read_only ? ", read-only" : ""));
    }
};

} // namespace holvik_model
