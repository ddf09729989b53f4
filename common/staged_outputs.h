// Output files written under temporary names beside their final paths and
// put into place together once the whole run has succeeded, all or nothing:
// when one of them cannot be put into place, those already in place get
// their old files back. The data and the directories are synced first, so
// that a power loss leaves each output old or new. A run that fails, exits
// early or is stopped by SIGINT, SIGTERM or SIGHUP removes its temporaries,
// so every file that existed before stays as it was. A library leaves the
// process's signals to its host: its temporaries are removed by the
// destructor only.
//
// A temporary is named ".<name>.tmp<pid>.<n>" beside its output; one that a
// killed process left behind is removed by the next run that stages the same
// output (not while that process is alive).
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace ov {

class StagedOutputs {
  public:
    // onSignals: remove the temporaries also on the signals above and at exit
    // (handlers installed once for the process).
    explicit StagedOutputs(bool onSignals = true) : cleanupOnSignals(onSignals) {}
    // Removes every temporary not yet put into place.
    ~StagedOutputs();
    StagedOutputs(const StagedOutputs&) = delete;
    StagedOutputs& operator=(const StagedOutputs&) = delete;

    // Checks that finalPath can be written (its directory exists and takes a
    // new file, it is not a directory) by creating its temporary now, with
    // the mode of the file it replaces. A symbolic link stays a link: its
    // target (also a missing one) gets the new file. An existing path that is
    // not a regular file (a device, a FIFO) is written directly. False with
    // the system's reason in error.
    bool stage(const std::string& finalPath, std::string& error);

    // Where the data of the i-th staged output goes.
    const char* writePath(size_t i) const { return files[i].temp.c_str(); }
    const char* finalPath(size_t i) const { return files[i].final.c_str(); }
    size_t size() const { return files.size(); }
    // The final path of the output written at path (a writePath), path itself
    // for any other file: messages name the output, not its temporary.
    std::string outputNamed(const std::string& path) const;

    // Syncs every temporary and puts them all into place, the signals above
    // held off meanwhile so that a run is never stopped between two of them.
    // When one fails, the outputs already in place get their old files back
    // and error names the one that failed.
    bool commit(std::string& error);

    // Removes the temporaries; the final paths keep what they held.
    void discard();

  private:
    struct File {
        std::string final;    // where the output goes once complete, as given
        std::string target;   // final with its links followed: what is replaced
        std::string temp;     // where it is written (final itself when direct)
        bool pending = false; // the temporary exists and is not yet in place
        int slot = -1;        // in the interrupt cleanup list, -1 when not listed
        int mode = -1;        // of the file it replaces, -1 for a new one
    };
    std::vector<File> files;
    bool cleanupOnSignals;
};

} // namespace ov
