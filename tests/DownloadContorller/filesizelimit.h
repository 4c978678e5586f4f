#pragma once

// Files this process writes may not grow past a limit while one of these
// lives: writes beyond it fail, as on a full disk. Linux has the limit of its
// own (RLIMIT_FSIZE); Windows has none (supported() is false there).
class FileSizeLimit
{
public:
    explicit FileSizeLimit(long long bytes);
    ~FileSizeLimit();
    FileSizeLimit(const FileSizeLimit &) = delete;
    FileSizeLimit &operator=(const FileSizeLimit &) = delete;

    static bool supported();
    bool applied() const { return _applied; }

private:
    bool _applied = false;
    unsigned long long _previous = 0;
    void (*_previousHandler)(int) = nullptr;
};
