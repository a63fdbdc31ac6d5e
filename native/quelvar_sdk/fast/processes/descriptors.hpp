// Plain descriptor work of the process runner, free of Python objects: reading
// a pseudo-terminal's master side, writing a small file whole, and telling
// whether a path can stand bare in a shell line.
#pragma once

#include <cerrno>
#include <cstddef>
#include <string_view>

#include <sys/types.h>
#include <unistd.h>

namespace quelvar::processes {

/// One read of at most `size` bytes, retried when a signal interrupts it
/// before anything was read: the count read, 0 at the end of the output, or
/// -1 with `errno` set (a master side reports EIO once no process holds the
/// slave side any more).
inline ssize_t read_some(int descriptor, char *buffer, std::size_t size) {
    while (true) {
        ssize_t count = ::read(descriptor, buffer, size);
        if (count >= 0 || errno != EINTR) return count;
    }
}

/// Writes all `size` bytes, going on after short writes and interruptions;
/// false with `errno` set when a write fails.
inline bool write_all(int descriptor, const char *data, std::size_t size) {
    while (size > 0) {
        ssize_t count = ::write(descriptor, data, size);
        if (count < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += count;
        size -= static_cast<std::size_t>(count);
    }
    return true;
}

/// True when every character of `text` is one that the interpreter's shell
/// quoting leaves bare (ASCII letters, digits and `@%+=:,./-_`), so the text
/// needs no quotes in a shell line and holds no character that a notebook
/// shell expands (`$`, `{`, `}`, blanks).
inline bool is_bare_shell_word(std::string_view text) {
    if (text.empty()) return false;
    for (char c : text) {
        bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (!plain && std::string_view("@%+=:,./-_").find(c) == std::string_view::npos) return false;
    }
    return true;
}

}  // namespace quelvar::processes
