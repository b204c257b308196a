// The functions of the zip library that the workbook reader calls, each forwarding to the
// library loaded on the first call. Linking these instead of the library keeps it out of the
// process until a workbook is read (the crypto library it needs is mapped from start-up, for
// the TLS and SNMP v3 links). When the library cannot be loaded, every call fails the way the
// library reports a failure.
#include <dlfcn.h>
#include <zip.h>

namespace {

// The handle is a local static, so loading is tried once per process; a failure is remembered as
// null and not retried.
void* symbol(const char* name) {
    // RTLD_NOW makes unresolved symbols fail the load instead of a later call. RTLD_LOCAL keeps
    // the library's symbols, named like the functions below, out of the global scope.
    static void* const lib = dlopen(RANVEX_LIBZIP_SONAME, RTLD_NOW | RTLD_LOCAL);
    return lib != nullptr ? dlsym(lib, name) : nullptr;
}

// Turns the untyped address from dlsym into a function pointer; a missing symbol stays null.
template <class F>
F resolve(const char* name) {
    return reinterpret_cast<F>(symbol(name));
}

// Joined by the preprocessor's literal concatenation, so the soname macro must be a string
// literal.
constexpr const char* kNotLoaded = "cannot load " RANVEX_LIBZIP_SONAME;

}  // namespace

// Takes the pointer type from the declaration in zip.h and the symbol name from the same word, so
// the two cannot drift apart. The static makes each function look up its symbol on its first call
// only.
#define RANVEX_ZIP_TARGET(name) static const auto target = resolve<decltype(&::name)>(#name)

extern "C" {

zip_t* zip_open(const char* path, int flags, int* error) {
    RANVEX_ZIP_TARGET(zip_open);
    if (target == nullptr) {
        if (error != nullptr) *error = ZIP_ER_INTERNAL;
        return nullptr;
    }
    return target(path, flags, error);
}

zip_t* zip_open_from_source(zip_source_t* source, int flags, zip_error_t* error) {
    RANVEX_ZIP_TARGET(zip_open_from_source);
    // The source is not consumed on this path, so it remains the caller's to free.
    if (target == nullptr) return nullptr;
    return target(source, flags, error);
}

zip_source_t* zip_source_buffer_create(const void* data, zip_uint64_t len, int freep, zip_error_t* error) {
    RANVEX_ZIP_TARGET(zip_source_buffer_create);
    // Nothing takes over data here, even when freep is set.
    if (target == nullptr) {
        if (error != nullptr) error->zip_err = ZIP_ER_INTERNAL;
        return nullptr;
    }
    return target(data, len, freep, error);
}

void zip_source_free(zip_source_t* source) {
    RANVEX_ZIP_TARGET(zip_source_free);
    if (target != nullptr) target(source);
}

void zip_discard(zip_t* archive) {
    RANVEX_ZIP_TARGET(zip_discard);
    if (target != nullptr) target(archive);
}

const char* zip_strerror(zip_t* archive) {
    RANVEX_ZIP_TARGET(zip_strerror);
    return target != nullptr ? target(archive) : kNotLoaded;
}

zip_int64_t zip_name_locate(zip_t* archive, const char* name, zip_flags_t flags) {
    RANVEX_ZIP_TARGET(zip_name_locate);
    // The library also answers a name it cannot find with -1, so callers need no separate test.
    return target != nullptr ? target(archive, name, flags) : -1;
}

void zip_stat_init(zip_stat_t* st) {
    RANVEX_ZIP_TARGET(zip_stat_init);
    if (target != nullptr) target(st);
}

int zip_stat_index(zip_t* archive, zip_uint64_t index, zip_flags_t flags, zip_stat_t* st) {
    RANVEX_ZIP_TARGET(zip_stat_index);
    return target != nullptr ? target(archive, index, flags, st) : -1;
}

zip_file_t* zip_fopen_index(zip_t* archive, zip_uint64_t index, zip_flags_t flags) {
    RANVEX_ZIP_TARGET(zip_fopen_index);
    return target != nullptr ? target(archive, index, flags) : nullptr;
}

zip_int64_t zip_fread(zip_file_t* file, void* buf, zip_uint64_t n) {
    RANVEX_ZIP_TARGET(zip_fread);
    return target != nullptr ? target(file, buf, n) : -1;
}

int zip_fclose(zip_file_t* file) {
    RANVEX_ZIP_TARGET(zip_fclose);
    // This call reports failure by a nonzero error code, not by -1.
    return target != nullptr ? target(file) : ZIP_ER_INTERNAL;
}

const char* zip_file_strerror(zip_file_t* file) {
    RANVEX_ZIP_TARGET(zip_file_strerror);
    return target != nullptr ? target(file) : kNotLoaded;
}

void zip_error_init(zip_error_t* error) {
    RANVEX_ZIP_TARGET(zip_error_init);
    if (target != nullptr) {
        target(error);
        return;
    }
    // Filled by hand so that the accessors below read defined fields.
    error->zip_err = ZIP_ER_OK;
    error->sys_err = 0;
    error->str = nullptr;
}

void zip_error_init_with_code(zip_error_t* error, int code) {
    RANVEX_ZIP_TARGET(zip_error_init_with_code);
    if (target != nullptr) {
        target(error, code);
        return;
    }
    // The code is kept: an error set up with ZIP_ER_INTERNAL gives ZIP_ER_INTERNAL back from
    // zip_error_code_zip.
    error->zip_err = code;
    error->sys_err = 0;
    error->str = nullptr;
}

void zip_error_fini(zip_error_t* error) {
    RANVEX_ZIP_TARGET(zip_error_fini);
    // Errors set up by the fallbacks above hold a null str, so there is nothing to release.
    if (target != nullptr) target(error);
}

int zip_error_code_zip(const zip_error_t* error) {
    RANVEX_ZIP_TARGET(zip_error_code_zip);
    // Reads the field directly, which matches how the fallbacks above store the code.
    return target != nullptr ? target(error) : error->zip_err;
}

const char* zip_error_strerror(zip_error_t* error) {
    RANVEX_ZIP_TARGET(zip_error_strerror);
    // A fixed text whatever code the error holds.
    return target != nullptr ? target(error) : kNotLoaded;
}

}  // extern "C"
