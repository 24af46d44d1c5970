// What the platforms' file operations share.
#include "files.h"

#include <cerrno>
#include <cstring>

namespace {

constexpr std::size_t longest_component = 255;  // bytes, on the usual file systems
constexpr std::size_t suffix_size = 7;          // ".XXXXXX"
constexpr int most_name_attempts = 100;

// The target's name, cut if the suffix would make it too long, a dot and six
// letters or digits.
bool name_temporary(DefinitionFile& file, int attempt)
{
    std::size_t kept = directory_size(file.target);
    std::size_t component = std::strlen(file.target + kept);
    if (component > longest_component - suffix_size) {
        component = longest_component - suffix_size;
        // Not inside a character: Windows takes only whole UTF-8 characters.
        while ((static_cast<unsigned char>(file.target[kept + component]) & 0xC0) == 0x80)
            --component;
    }
    if (kept + component + suffix_size >= resolved_name_size) {
        errno = ENAMETOOLONG;
        return false;
    }
    std::memcpy(file.temporary, file.target, kept + component);
    char* suffix = file.temporary + kept + component;
    *suffix++ = '.';
    const char letters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    unsigned long long bits = temporary_name_seed(attempt);
    for (std::size_t i = 0; i + 1 < suffix_size; ++i) {
        bits = bits * 6364136223846793005ull + 1442695040888963407ull;
        suffix[i] = letters[(bits >> 33) % (sizeof letters - 1)];
    }
    suffix[suffix_size - 1] = '\0';
    return true;
}

}  // namespace

// Creates the temporary file under a name no file has; returns its descriptor.
int create_temporary(DefinitionFile& file)
{
    for (int attempt = 0; attempt < most_name_attempts; ++attempt) {
        if (!name_temporary(file, attempt))
            break;
        int fd = create_temporary_file(file.temporary);
        if (fd >= 0)
            return fd;
        if (errno != EEXIST)
            break;
    }
    file.temporary[0] = '\0';
    return -1;
}

bool open_stream(DefinitionFile& file)
{
    file.stream = fdopen(file.descriptor, "wb");
    if (!file.stream)
        return false;
    file.descriptor = -1;
    return true;
}

const char* commit_definitions(DefinitionFile& file)
{
    const char* failure = nullptr;
    if (std::fflush(file.stream) != 0)
        failure = "cannot write";
    int reason = errno;
    if (std::fclose(file.stream) != 0 && !failure) {
        failure = "cannot close";
        reason = errno;
    }
    file.stream = nullptr;
    if (!failure && file.temporary[0] != '\0' && !rename_temporary(file)) {
        failure = "cannot replace";
        reason = errno;
    }
    if (failure) {
        abandon_definitions(file);
        errno = reason;
    }
    return failure;
}

void abandon_definitions(DefinitionFile& file)
{
    if (file.stream)
        std::fclose(file.stream);
    file.stream = nullptr;
    if (file.descriptor >= 0)
        close_descriptor(file.descriptor);
    file.descriptor = -1;
    if (file.temporary[0] != '\0')
        remove_temporary(file);
}
