// Output stream that forwards every operation to the caller's function table.
#pragma once

#include "io/IBaseIO.h"
#include "kvmp4.h"

class ExternalWriter : public IFileIO
{
public:
    explicit ExternalWriter(const _EXTERNAL_IO_FUNC* table) : m_table(table) {}
    ExternalWriter(const ExternalWriter&) = delete;
    ExternalWriter& operator=(const ExternalWriter&) = delete;
    // The owner closes the writer first; the destructor calls nothing.
    ~ExternalWriter() override = default;

    bool Open(const wchar_t* path, int param1, int param2) override;
    bool Close() override;
    int64_t Tell() override;
    void Seek(int64_t offset, int origin) override;
    void Flush() override;
    bool Control(void* data, int code) override;
    void Read(void* dst, uint32_t count) override;
    void Write(const void* src, uint32_t count) override;

private:
    const _EXTERNAL_IO_FUNC* m_table;
    void* m_handle = nullptr;
};
