// Subcommands on files and directories: ls, get, put, rm, mkdir, mv, cp,
// truncate. Each mounts the volume, does one operation and unmounts; the
// unmount's result counts, since it writes the cache back.
#include "tools/tavfs/cli.h"

#include "fs/device/host_io.h"
#include "installer/words/card_problem.h"
#include "installer/words/translate.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

namespace {

constexpr uint32_t COPY_CHUNK = 64 * 1024;

// The first failure of the operation, else the unmount's.
int finish(const Invocation &inv, MountedVolume &mv, int status)
{
    const fs_result u = mv.unmount();
    if (status == EXIT_OK && u != FS_SUCCESS)
        return report_failure(inv, "fs_unmount", u);
    return status;
}

// The path with each byte that is no part of UTF-8 text written as \xNN,
// so that the line naming it is itself text.
std::string escaped(const std::string &path)
{
    std::string out;
    const char *p = path.c_str();
    for (long bad; (bad = fs_utf8_invalid_at(p)) >= 0; p += bad + 1) {
        char hex[8];
        snprintf(hex, sizeof hex, "\\x%02X", static_cast<unsigned char>(p[bad]));
        out.append(p, size_t(bad)).append(hex);
    }
    return out + p;
}

// Names on a volume are UTF-8 of at most FS_NAME_MAX_UNITS UTF-16 units, so
// a path that is not (typed under another locale, say) or holds a longer
// component names nothing there: said before the volume is touched, rather
// than as a bare INVALID_NAME or FILE_NOT_FOUND. EXIT_OK when every path
// can name something.
int refuse_unnameable(const Invocation &inv, std::initializer_list<std::string> paths)
{
    for (const std::string &path : paths) {
        const long bad = fs_utf8_invalid_at(path.c_str());
        if (bad >= 0) {
            char byte[8];
            snprintf(byte, sizeof byte, "0x%02X", static_cast<unsigned char>(path[size_t(bad)]));
            return report_message(inv, formatted(translate("\"%s\" is not a valid file name: it is not UTF-8 text "
                                                           "(byte %s at position %s); give the name in UTF-8"),
                                                 escaped(path), byte, std::to_string(bad)));
        }
        size_t bytes = 0, units = 0;
        const long at = fs_path_overlong_at(path.c_str(), &bytes, &units);
        if (at >= 0)
            return report_message(inv, formatted(translate("\"%s\" is not a valid file name: it is %s characters "
                                                           "(UTF-16 units) long, and a name may be at most %s "
                                                           "characters long; choose a shorter name"),
                                                 path.substr(size_t(at), bytes), std::to_string(units),
                                                 std::to_string(FS_NAME_MAX_UNITS)));
    }
    return EXIT_OK;
}

// Mounts, runs one path operation, unmounts.
int path_operation(const Invocation &inv, const char *operation, fs_result (*op)(fs_volume *, const char *, const char *),
                   const char *a, const char *b)
{
    if (int refused = refuse_unnameable(inv, {a, b ? b : ""}))
        return refused;
    MountedVolume mv;
    fs_result r = mv.mount(inv.args[0], start_sector_of(inv), mount_flags_of(inv));
    if (r != FS_SUCCESS)
        return report_failure(inv, "fs_mount " + inv.args[0], r, mv.vol.dev);
    r = op(&mv.vol, a, b);
    const int status = r == FS_SUCCESS ? EXIT_OK : report_failure(inv, std::string(operation) + " " + a, r);
    return finish(inv, mv, status);
}

std::string base_name(const std::string &path)
{
    std::string p = path;
    while (!p.empty() && (p.back() == '/' || p.back() == '\\'))
        p.pop_back();
    const size_t cut = p.find_last_of("/\\");
    return cut == std::string::npos ? p : p.substr(cut + 1);
}

} // namespace

int cmd_ls(const Invocation &inv)
{
    const std::string path = inv.args.size() > 1 ? inv.args[1] : "";
    const bool long_form = inv.has("-l");
    if (int refused = refuse_unnameable(inv, {path}))
        return refused;
    MountedVolume mv;
    fs_result r = mv.mount_to_read(inv.args[0], start_sector_of(inv), mount_flags_of(inv));
    if (r != FS_SUCCESS)
        return report_failure(inv, "fs_mount " + inv.args[0], r, mv.vol.dev);
    auto print = [long_form](const fs_dirent &e) {
        if (long_form)
            // The short name as stored: its bytes of another code page escaped.
            printf("%c %10u %-12s %s\n", e.attr & 0x10 ? 'd' : '-', e.size, escaped(e.short_name).c_str(),
                   e.long_name);
        else
            printf("%s\n", e.long_name);
    };
    fs_dir dir{};
    r = fs_opendir(&mv.vol, path.c_str(), FS_OPEN_READONLY, &dir);
    if (r == FS_NOT_DIR) {
        // A file is listed as itself, as ls does.
        fs_dirent e;
        r = fs_stat(&mv.vol, path.c_str(), &e);
        if (r == FS_SUCCESS)
            print(e);
        return finish(inv, mv, r == FS_SUCCESS ? EXIT_OK : report_failure(inv, "fs_stat " + path, r));
    }
    if (r != FS_SUCCESS)
        return finish(inv, mv, report_failure(inv, "fs_opendir " + path, r));
    fs_dirent e;
    while ((r = fs_readdir(&dir, &e)) == FS_SUCCESS)
        print(e);
    int status = r == FS_EOF ? EXIT_OK : report_failure(inv, "fs_readdir " + path, r);
    const fs_result c = fs_closedir(&dir);
    if (status == EXIT_OK && c != FS_SUCCESS)
        status = report_failure(inv, "fs_closedir " + path, c);
    return finish(inv, mv, status);
}

int cmd_get(const Invocation &inv)
{
    const std::string &path = inv.args[1];
    const std::string host = inv.args.size() > 2 ? inv.args[2] : base_name(path);
    if (int refused = refuse_unnameable(inv, {path}))
        return refused;
    MountedVolume mv;
    fs_result r = mv.mount_to_read(inv.args[0], start_sector_of(inv), mount_flags_of(inv));
    if (r != FS_SUCCESS)
        return report_failure(inv, "fs_mount " + inv.args[0], r, mv.vol.dev);
    fs_file f;
    fs_dirent entry{};
    if ((r = fs_stat(&mv.vol, path.c_str(), &entry)) != FS_SUCCESS ||
        (r = fs_open(&mv.vol, path.c_str(), FS_OPEN_READONLY, &f)) != FS_SUCCESS)
        return finish(inv, mv, report_failure(inv, "fs_open " + path, r));
    const bool to_stdout = host == "-";
    FILE *out = to_stdout ? stdout : host_fopen(host.c_str(), "wb");
    int status = EXIT_OK;
    if (!out) {
        status = report_message(inv, "cannot create " + host + ": " + strerror(errno));
    } else {
        std::vector<uint8_t> buf(COPY_CHUNK);
        ProgressBar bar("get", fs_file_size(&f));
        uint64_t done = 0;
        for (;;) {
            uint32_t got = 0;
            r = fs_read(&f, buf.data(), COPY_CHUNK, &got);
            if (got && fwrite(buf.data(), 1, got, out) != got) {
                status = report_message(inv, "cannot write " + host);
                break;
            }
            bar.update(done += got);
            if (r == FS_EOF || (r == FS_SUCCESS && got == 0))
                break;
            if (r != FS_SUCCESS) {
                status = report_failure(inv, "fs_read " + path, r);
                break;
            }
        }
        if ((to_stdout ? fflush(out) : fclose(out)) != 0 && status == EXIT_OK)
            status = report_message(inv, "cannot write " + host);
        // A chain that ends before the length its entry records (damage
        // another system left) gives what it holds, and says so.
        if (status == EXIT_OK && done < entry.size)
            status = report_message(inv, path + ": its clusters hold " + std::to_string(done) + " of its " +
                                             std::to_string(entry.size) + " bytes; " + host +
                                             " has what they hold");
    }
    const fs_result c = fs_close(&f);
    if (status == EXIT_OK && c != FS_SUCCESS)
        status = report_failure(inv, "fs_close " + path, c);
    return finish(inv, mv, status);
}

namespace {

// The host file as fs_put reads it, drawing the bar as it goes.
struct HostSource {
    FILE *in;
    ProgressBar *bar;
    uint64_t done = 0;
    bool read_failed = false;

    static fs_result read(void *context, void *buffer, uint32_t length, uint32_t *got)
    {
        auto *self = static_cast<HostSource *>(context);
        const size_t n = fread(buffer, 1, length, self->in);
        *got = uint32_t(n);
        if (n == 0 && ferror(self->in)) {
            // No content that stopped short may be named on the volume.
            self->read_failed = true;
            return FS_DEVICE;
        }
        self->bar->update(self->done += n);
        return FS_SUCCESS;
    }
};

} // namespace

int cmd_put(const Invocation &inv)
{
    const std::string &host = inv.args[1];
    const std::string &path = inv.args[2];
    if (int refused = refuse_unnameable(inv, {path}))
        return refused;
    // The host file first: a missing one never touches the volume.
    FILE *in = host_fopen(host.c_str(), "rb");
    if (!in)
        return report_message(inv, "cannot open " + host + ": " + strerror(errno));
    uint64_t total = 0;
    host_file_size(in, &total);
    MountedVolume mv;
    fs_result r = mv.mount(inv.args[0], start_sector_of(inv), mount_flags_of(inv));
    if (r != FS_SUCCESS) {
        fclose(in);
        return report_failure(inv, "fs_mount " + inv.args[0], r, mv.vol.dev);
    }
    int status = EXIT_OK;
    {
        // The volume shows the old file, or none, until the new content is
        // whole on it.
        ProgressBar bar("put", total);
        HostSource source{in, &bar};
        bool in_place = false;
        r = fs_put(&mv.vol, path.c_str(), 0, 0, total <= UINT32_MAX ? uint32_t(total) : 0, HostSource::read, &source,
                   &in_place);
        if (in_place)
            fprintf(stderr, "tavfs put: no spare placeholder holds %s: rewritten in place\n", path.c_str());
        if (source.read_failed)
            status = report_message(inv, "cannot read " + host);
        else if (r != FS_SUCCESS)
            status = report_failure(inv, "fs_put " + path, r);
    }
    fclose(in);
    return finish(inv, mv, status);
}

int cmd_rm(const Invocation &inv)
{
    return path_operation(
        inv, "fs_remove", [](fs_volume *v, const char *a, const char *) { return fs_remove(v, a); },
        inv.args[1].c_str(), nullptr);
}

int cmd_mkdir(const Invocation &inv)
{
    return path_operation(
        inv, "fs_mkdir", [](fs_volume *v, const char *a, const char *) { return fs_mkdir(v, a); },
        inv.args[1].c_str(), nullptr);
}

int cmd_mv(const Invocation &inv)
{
    return path_operation(inv, "fs_rename", fs_rename, inv.args[1].c_str(), inv.args[2].c_str());
}

int cmd_cp(const Invocation &inv)
{
    return path_operation(inv, "fs_copy", fs_copy, inv.args[1].c_str(), inv.args[2].c_str());
}

int cmd_truncate(const Invocation &inv)
{
    uint64_t length;
    if (!parse_number(inv.args[2], UINT32_MAX, &length))
        return usage_error(inv, "LENGTH must be a number of bytes below 4 GiB");
    if (int refused = refuse_unnameable(inv, {inv.args[1]}))
        return refused;
    MountedVolume mv;
    fs_result r = mv.mount(inv.args[0], start_sector_of(inv), mount_flags_of(inv));
    if (r != FS_SUCCESS)
        return report_failure(inv, "fs_mount " + inv.args[0], r, mv.vol.dev);
    r = fs_truncate(&mv.vol, inv.args[1].c_str(), uint32_t(length));
    return finish(inv, mv, r == FS_SUCCESS ? EXIT_OK : report_failure(inv, "fs_truncate " + inv.args[1], r));
}
