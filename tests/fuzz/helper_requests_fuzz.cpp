// Fuzz target: the disk helper's request loop (serve_helper) on a fuzzed
// input stream: request lines of every form, install and batch lengths, a
// batch's card lines and the image bytes after them, streams cut anywhere. The policy lists no disk, so no
// disk of the machine is ever opened, and serves one image file that is no
// card: an install to it takes the whole receiving path (the temporary file,
// the copy) and then fails to mount, with no pause. Traps when the helper
// writes a line the window cannot read, leaves a temporary file, or writes
// to the image.
#include "fuzz_helper.h"
#include "fuzz_image.h"
#include "installer/helper/helper_server.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

constexpr size_t IMAGE_BYTES = 4096; // far short of the card's first sector
const char *const IMAGE_NAME = "image";

struct HelperWorld {
    std::string dir;
    std::string image;
    HelperPolicy policy;
};

void remove_world(const HelperWorld &world)
{
    std::remove(world.image.c_str());
    rmdir(world.dir.c_str());
}

HelperWorld &world()
{
    static HelperWorld *made = [] {
        auto *w = new HelperWorld;
        const char *tmp = getenv("TMPDIR");
        std::string pattern = std::string(tmp && tmp[0] == '/' ? tmp : "/tmp") + "/holvik-fuzz-helper-XXXXXX";
        if (!mkdtemp(&pattern[0]))
            fuzz_fail("the target's folder cannot be made");
        w->dir = pattern;
        w->image = w->dir + "/" + IMAGE_NAME;
        const std::vector<uint8_t> zeros(IMAGE_BYTES);
        if (!fuzz_write_file(w->image, zeros.data(), zeros.size()))
            fuzz_fail("the image file cannot be made");
        const int fd = open(w->image.c_str(), O_RDONLY);
        if (fd < 0 || dup2(fd, FUZZ_HELPER_IMAGE_FD) != FUZZ_HELPER_IMAGE_FD)
            fuzz_fail("the image's descriptor cannot be placed");
        close(fd);
        // The helper's temporary files go to the target's folder, where
        // every input's are looked for afterwards.
        setenv("TMPDIR", w->dir.c_str(), 1);
        w->policy.pause_ms = 0;
        w->policy.card_disks = [] { return std::vector<DiskEntry>(); };
        if (!helper_add_images(w->policy, {FUZZ_HELPER_IMAGE}).empty() || w->policy.images.size() != 1)
            fuzz_fail("the helper does not take the image file");
        // The installer's diagnostic lines (two per failed install attempt)
        // would fill the log: the C library's stderr is quieted. libFuzzer
        // and the sanitizers report through the descriptor and still reach it.
        if (FILE *quiet = fopen("/dev/null", "w"))
            stderr = quiet;
        atexit([] { remove_world(world()); });
        return w;
    }();
    return *made;
}

void check_answers(const char *output, size_t length)
{
    if (length > 0 && output[length - 1] != '\n')
        fuzz_fail("the helper's output ends inside a line");
    size_t start = 0;
    while (start < length) {
        const char *end = static_cast<const char *>(memchr(output + start, '\n', length - start));
        const std::string line(output + start, size_t(end - (output + start)));
        HelperMessage message;
        if (line.size() > HELPER_LINE_MAX || !helper_parse_answer(line, message))
            fuzz_fail("the helper wrote a line that is not an answer");
        start += line.size() + 1;
    }
}

void check_folder(const HelperWorld &w)
{
    DIR *d = opendir(w.dir.c_str());
    if (!d)
        fuzz_fail("the target's folder is gone");
    while (dirent *e = readdir(d))
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0 && strcmp(e->d_name, IMAGE_NAME) != 0)
            fuzz_fail("the helper left a temporary file");
    closedir(d);
    const std::vector<uint8_t> image = fuzz_read_file(w.image);
    if (image.size() != IMAGE_BYTES)
        fuzz_fail("the image file changed its size");
    for (uint8_t byte : image)
        if (byte != 0)
            fuzz_fail("the image file was written");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    HelperWorld &w = world();
    FILE *in = size > 0 ? fmemopen(const_cast<uint8_t *>(data), size, "r") : fopen("/dev/null", "r");
    char *output = nullptr;
    size_t output_length = 0;
    FILE *out = open_memstream(&output, &output_length);
    if (!in || !out)
        fuzz_fail("the streams cannot be made");
    const int value = serve_helper(in, out, w.policy);
    fclose(in);
    fclose(out);
    if (value != 0 && value != 1)
        fuzz_fail("serve_helper returned neither 0 nor 1");
    check_answers(output, output_length);
    free(output);
    check_folder(w);
    return 0;
}
