/*
 * Runs shell commands through the platform's pipe functions and turns their text into something a
 * test can compare. mtype_bytes builds its command from quoted words and hands it to run_command;
 * the fsck filter and the line splitter work on output that has already been captured.
 */
#include "support/peers.h"
#include "support/peers_platform.h"

#include <array>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <cstring>
#include <sstream>

std::string shell_quote(const std::string &word)
{
    std::string out = "'";
    // Nothing can be escaped inside single quotes, so a quote closes the string, adds an escaped
    // quote and opens it again: it's becomes 'it'\''s'.
    for (char c : word)
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

CommandResult run_command(const std::string &command)
{
    FILE *pipe = peer_pipe_open(command + " 2>&1");
    if (!pipe)
        return {-1, ""};
    CommandResult result{0, ""};
    std::array<char, 4096> buf;
    size_t n;
    while ((n = fread(buf.data(), 1, buf.size(), pipe)) > 0)
        result.output.append(buf.data(), n);
    // The close waits for the command, so the output is read to its end first; closed early, a
    // command still writing would lose its reader.
    result.status = peer_pipe_close(pipe);
    return result;
}

std::string fsck_fat_faults(const std::string &output)
{
    static const char *const known[] = {"fsck.fat ", "Warning: Filesystem is FAT32", "but has only",
                                        "This may lead to problems", "File size is", "Truncating file to",
                                        "Reclaimed ", "Free cluster summary wrong", "Auto-correcting",
                                        "Leaving filesystem unchanged", "/"};
    std::istringstream lines(output);
    std::string line, faults;
    while (std::getline(lines, line)) {
        const size_t start = line.find_first_not_of(' ');
        if (start == std::string::npos)
            continue;
        bool benign = false;
        // Only the start of a line counts, after its leading spaces: a known phrase further along
        // does not excuse it.
        for (const char *k : known)
            benign = benign || line.compare(start, strlen(k), k) == 0;
        // A path line only names the file of the next line; shared clusters
        // name two paths on one line.
        if (benign && line[start] == '/' && line.find(" and ") != std::string::npos)
            benign = false;
        if (!benign)
            faults += line + "\n";
    }
    return faults;
}

std::vector<std::string> lines_of(const std::string &text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

std::vector<uint8_t> mtype_bytes(const std::string &image, const char *card_path, std::string *output)
{
    const std::string out = image + ".mtype";
    const CommandResult typed =
        run_command("mtype -i " + shell_quote(image + "@@1M") + " ::" + card_path + " > " + shell_quote(out));
    *output = typed.output;
    std::vector<uint8_t> bytes;
    if (typed.status == 0) {
        std::ifstream in(out, std::ios::binary);
        bytes.assign(std::istreambuf_iterator<char>(in), {});
    }
    // Removed whatever the status was, so a failed command leaves no partial copy beside the
    // image.
    std::remove(out.c_str());
    return bytes;
}
