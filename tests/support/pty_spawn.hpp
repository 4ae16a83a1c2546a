#pragma once
// Starts a program on the slave side of a new pseudo-terminal, as a person would in a terminal.
// Header-only so benchmarks can use it without the test library.
#include <pty.h>
#include <unistd.h>

#include <string>
#include <vector>

extern char** environ;

namespace vazodizovo::test {

// `overrides` ("NAME=value") replace or add to this process's environment. Returns the child's
// pid (negative on failure) and sets `master` to the terminal's master side.
inline pid_t spawnOnPty(const std::string& program, const std::vector<std::string>& args,
                        const std::vector<std::string>& overrides, int& master) {
    // Everything the child needs is made before fork: other threads of this process may hold
    // the allocator's locks.
    std::vector<std::string> environment = overrides;
    auto replaced = [&overrides](const std::string& entry) {
        const auto name = entry.substr(0, entry.find('=') + 1);
        for (const auto& kept : overrides) {
            if (kept.rfind(name, 0) == 0) {
                return true;
            }
        }
        return false;
    };
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry = *e;
        if (!replaced(entry)) {
            environment.push_back(entry);
        }
    }
    std::vector<char*> envp;
    for (auto& entry : environment) {
        envp.push_back(entry.data());
    }
    envp.push_back(nullptr);
    std::vector<std::string> words{program};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& word : words) {
        argv.push_back(word.data());
    }
    argv.push_back(nullptr);
    pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
    if (pid == 0) {
        // Only the terminal: this process's sockets (a relay's listener among them) must not
        // live on in the program.
        close_range(3, ~0U, 0);
        execve(program.c_str(), argv.data(), envp.data());
        _exit(127);
    }
    return pid;
}

}  // namespace vazodizovo::test
