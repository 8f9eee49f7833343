// The muxer's lock: re-entrant for the thread that holds it.
#pragma once

#include <mutex>

class CMLock
{
public:
    CMLock() = default;
    CMLock(const CMLock&) = delete;
    CMLock& operator=(const CMLock&) = delete;
    virtual ~CMLock() = default;

    void Lock() { m_mutex.lock(); }
    void Unlock() { m_mutex.unlock(); }

private:
    std::recursive_mutex m_mutex;
};

// Holds a CMLock for its own lifetime.
class CMAutoLock
{
public:
    explicit CMAutoLock(CMLock* lock) : m_lock(lock) { m_lock->Lock(); }
    CMAutoLock(const CMAutoLock&) = delete;
    CMAutoLock& operator=(const CMAutoLock&) = delete;
    virtual ~CMAutoLock() { m_lock->Unlock(); }

private:
    CMLock* m_lock;
};
