/*
 * Loads a broker proxy shared library and lets the program call its objects by method name.
 * OpenLibrary opens each path once, checks both entry symbols and the interface version, and
 * caches the two function pointers. CreatePluginObject wraps the program's event sink in a
 * SinkAdapter whose function table calls the program's dispatch object, has the library create the
 * object, and returns it as a PluginObject. Values cross in both directions as CVZAD_Value views
 * built by AbiBuilder and turned back into Variants by FromAbi. Failures cross as a return code
 * plus a CVZAD_Error, never as exceptions.
 */
#include "broker/BrokerPlugin.h"

#include <dlfcn.h>
#include <link.h>

#include <cstring>
#include <deque>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace broker {
namespace {

using platform::DispArgs;
using platform::OleError;
using platform::SafeArray;
using platform::Variant;
using platform::VarType;

// Borrowed ABI views of program values; they live as long as the builder.
class AbiBuilder {
public:
    // One view per argument, stored in storage_. A deque never moves its existing elements and a
    // moved-in vector keeps its buffer, so the returned pointer stays valid while the builder
    // lives.
    const CVZAD_Value* Args(const DispArgs& args)
    {
        std::vector<CVZAD_Value> views;
        views.reserve(args.size());
        for (const auto& a : args)
            views.push_back(View(a.value));
        storage_.push_back(std::move(views));
        return storage_.back().data();
    }
    CVZAD_Value One(const Variant& v) { return View(v); }

private:
    CVZAD_Value View(const Variant& v)
    {
        CVZAD_Value r{};
        if (v.IsArray()) {
            const SafeArray& a = v.Array();
            // Arrays carry the CVZAD_ARRAY flag ORed with the element type. count[1] is preset to
            // 1, so a one-dimensional array of n items also reads as n by 1.
            r.type = CVZAD_ARRAY | static_cast<std::uint32_t>(a.ElementType());
            r.dims = static_cast<std::uint32_t>(a.Dimensions());
            r.count[1] = 1;
            for (int d = 0; d < a.Dimensions(); ++d) {
                r.lower[d] = a.Bounds()[d].lower;
                r.count[d] = static_cast<std::uint32_t>(a.Bounds()[d].count);
            }
            std::vector<CVZAD_Value> items;
            items.reserve(a.ElementCount());
            // Elements are viewed in flat order, recursively, and each nested vector gets its own
            // slot in storage_.
            for (std::size_t k = 0; k < a.ElementCount(); ++k)
                items.push_back(View(a.GetFlat(k)));
            storage_.push_back(std::move(items));
            r.items = storage_.back().data();
            return r;
        }
        r.type = static_cast<std::uint32_t>(v.Type());
        switch (v.Type()) {
        case VarType::Empty:
        case VarType::Null:
            break;
        case VarType::Integer:
            r.integer = v.AsIntegerRaw();
            break;
        case VarType::Boolean:
            // True is sent as -1, while FromAbi reads any nonzero integer as true.
            r.integer = v.AsBooleanRaw() ? -1 : 0;
            break;
        case VarType::Double:
        case VarType::Date:
            r.real = v.AsDoubleRaw();
            break;
        case VarType::String: {
            // The text is copied into texts_ so that the pointer handed to the plugin stays valid
            // until the builder ends.
            texts_.push_back(v.AsStringRaw());
            r.text = texts_.back().data();
            r.text_length = static_cast<std::uint32_t>(texts_.back().size());
            break;
        }
        default:
            // Any other type fails here in program code, before the plugin is called.
            throw OleError(platform::DISP_E_BADVARTYPE,
                           "A value of type " + platform::VarTypeName(v.Type()) + " cannot be passed to a broker plugin");
        }
        return r;
    }

    std::deque<std::vector<CVZAD_Value>> storage_;
    std::deque<std::string> texts_;
};

// Collects what a callee writes back. Exceptions must not cross the plugin's C frames, so a
// value that cannot be converted is remembered and raised after the call.
struct OutputCollector {
    // One slot per argument; index -1 means the return value.
    explicit OutputCollector(std::size_t argc) : args(argc) {}
    std::optional<Variant> result;
    std::vector<std::optional<Variant>> args;
    std::exception_ptr failure;

    static void Set(void* context, std::int32_t index, const CVZAD_Value* value)
    {
        auto* self = static_cast<OutputCollector*>(context);
        // Null values and indices outside -1 to argc-1 are ignored without a record.
        if (!value || index < -1 || index >= static_cast<std::int32_t>(self->args.size()))
            return;
        try {
            Variant v = FromAbi(*value);
            if (index == -1)
                self->result = std::move(v);
            else
                self->args[static_cast<std::size_t>(index)] = std::move(v);
        } catch (...) {
            // Only the first conversion failure is kept; PluginObject::Invoke raises it after the
            // plugin returns.
            if (!self->failure)
                self->failure = std::current_exception();
        }
    }
};

// A null error block is ignored. The text is cut to the buffer and always terminated, so a long
// message arrives shortened, never unterminated.
void FillError(CVZAD_Error* error, platform::HRESULT code, const std::string& text)
{
    if (!error)
        return;
    error->code = code;
    std::strncpy(error->message, text.c_str(), sizeof error->message - 1);
    error->message[sizeof error->message - 1] = '\0';
}

// The program's late-bound object (the event sink) as a plugin sees it.
struct SinkAdapter {
    CVZAD_Object base;
    platform::DispatchPtr target;

    static std::int32_t Invoke(CVZAD_Object* self, const char* method, const CVZAD_Value* args, std::uint32_t argc,
                               const CVZAD_Output* out, CVZAD_Error* error)
    {
        // Works because base is the adapter's first member: the CVZAD_Object pointer the plugin
        // holds is the adapter's address.
        auto* adapter = reinterpret_cast<SinkAdapter*>(self);
        try {
            if (!adapter->target)
                throw OleError(platform::E_UNEXPECTED, "The event sink is gone");
            DispArgs call;
            call.reserve(argc);
            for (std::uint32_t k = 0; k < argc; ++k)
                call.push_back({FromAbi(args[k]), true});
            Variant result = adapter->target->Invoke(method ? method : "", call);
            if (out && out->set) {
                AbiBuilder views;
                CVZAD_Value r = views.One(result);
                // The result is reported at index -1, then each argument at its own index.
                out->set(out->context, -1, &r);
                for (std::uint32_t k = 0; k < argc; ++k) {
                    CVZAD_Value a = views.One(call[k].value);
                    out->set(out->context, static_cast<std::int32_t>(k), &a);
                }
            }
            return 0;
        } catch (...) {
            auto error_ptr = std::current_exception();
            const platform::HRESULT code = platform::ExceptionCode(error_ptr);
            FillError(error, code, platform::ExceptionText(error_ptr));
            return code;
        }
    }
    // Does nothing: the adapter belongs to the PluginObject and is freed with it.
    static void Release(CVZAD_Object*) {}
};

const CVZAD_ObjectFunctions kSinkFunctions = {&SinkAdapter::Invoke, &SinkAdapter::Release};

// A plugin's object as the program calls it.
class PluginObject : public platform::IDispatchLike {
public:
    PluginObject(CVZAD_Object* object, std::unique_ptr<SinkAdapter> sink) : object_(object), sink_(std::move(sink)) {}
    ~PluginObject() override
    {
        // The plugin stops calling the sink before release returns; only then may it go.
        object_->functions->release(object_);
    }

    Variant Invoke(std::string_view name, DispArgs& args) override
    {
        const std::string method(name);
        AbiBuilder views;
        // The views live until this call returns, which is as long as the plugin may read them.
        const CVZAD_Value* abiArgs = views.Args(args);
        OutputCollector collected(args.size());
        CVZAD_Output out{&collected, &OutputCollector::Set};
        CVZAD_Error error{};
        const std::int32_t code = object_->functions->invoke(object_, method.c_str(), abiArgs,
                                                             static_cast<std::uint32_t>(args.size()), &out, &error);
        if (code != 0) {
            error.message[sizeof error.message - 1] = '\0';
            std::string text = error.message[0] ? error.message : "The broker proxy's method " + method + " failed";
            // Negative codes pass through as HRESULTs; a positive code becomes E_FAIL.
            throw OleError(code < 0 ? code : platform::E_FAIL, text);
        }
        if (collected.failure)
            std::rethrow_exception(collected.failure);
        // Only by-reference arguments that the plugin actually set are overwritten; the others
        // keep their values.
        for (std::size_t k = 0; k < args.size(); ++k)
            if (args[k].byRef && collected.args[k])
                args[k].value = std::move(*collected.args[k]);
        return collected.result ? std::move(*collected.result) : Variant();
    }

private:
    CVZAD_Object* object_;
    std::unique_ptr<SinkAdapter> sink_;
};

struct Library {
    CVZAD_PluginAbiVersionFn version = nullptr;
    CVZAD_CreateObjectFn create = nullptr;
};

// Whether an address found by dlsym is the start of a function of the library's symbol table.
bool IsFunctionSymbol(void* address)
{
    Dl_info info{};
    void* entry = nullptr;
    // dladdr1 with RTLD_DL_SYMENT returns the symbol table entry. The address must be the symbol's
    // exact start, not just inside it.
    if (dladdr1(address, &info, &entry, RTLD_DL_SYMENT) == 0 || !entry || info.dli_saddr != address)
        return false;
    const unsigned type = ELF64_ST_TYPE(static_cast<const ElfW(Sym)*>(entry)->st_info);
    return type == STT_FUNC || type == STT_GNU_IFUNC;
}

std::string FolderOf(const std::string& path)
{
    const std::size_t slash = path.find_last_of('/');
    // A path without a slash yields ".".
    return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

std::string FileNameOf(const std::string& path)
{
    const std::size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Opened libraries by path; they stay loaded for the life of the process.
Library OpenLibrary(const std::string& path)
{
    // Allocated and never deleted, so the cache has no destructor to run at exit.
    static std::mutex* lock = new std::mutex;
    static auto* opened = new std::map<std::string, Library>;
    std::lock_guard guard(*lock);
    auto it = opened->find(path);
    // A path that loaded before returns the cached entries without another dlopen.
    if (it != opened->end())
        return it->second;

    // Clears any earlier error, so the dlerror below describes this dlopen.
    dlerror();
    // RTLD_NOW resolves every reference at load, so missing dependencies fail here rather than at
    // a later call.
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char* why = dlerror();
        throw OleError(platform::CO_E_SERVER_EXEC_FAILURE,
                       "Cannot load the broker proxy " + path + ": " + (why ? why : "unknown error"));
    }
    void* versionEntry = dlsym(handle, CVZAD_ABI_VERSION_SYMBOL);
    void* createEntry = dlsym(handle, CVZAD_CREATE_OBJECT_SYMBOL);
    // Every failure throws before emplace, so a rejected path is checked again on the next call.
    if (!versionEntry || !createEntry)
        throw OleError(platform::REGDB_E_CLASSNOTREG, "The broker proxy " + path + " is not a broker proxy plugin");
    // A name that is exported as data would be "called" into data and end the program.
    for (const auto& [address, name] :
         {std::pair{versionEntry, CVZAD_ABI_VERSION_SYMBOL}, std::pair{createEntry, CVZAD_CREATE_OBJECT_SYMBOL}})
        if (!IsFunctionSymbol(address))
            throw OleError(platform::REGDB_E_CLASSNOTREG, "The broker API folder " + FolderOf(path) + " is unusable: its " +
                                                              FileNameOf(path) + " exports " + name +
                                                              ", but not as a function");
    Library lib;
    lib.version = reinterpret_cast<CVZAD_PluginAbiVersionFn>(versionEntry);
    lib.create = reinterpret_cast<CVZAD_CreateObjectFn>(createEntry);
    // Called only after both symbols proved to be functions.
    const std::uint32_t version = lib.version();
    if (version != CVZAD_ABI_VERSION)
        throw OleError(platform::REGDB_E_CLASSNOTREG,
                       "The broker proxy " + path + " was built for plugin interface version " + std::to_string(version) +
                           "; this program needs version " + std::to_string(CVZAD_ABI_VERSION));
    opened->emplace(path, lib);
    return lib;
}

} // namespace

Variant FromAbi(const CVZAD_Value& value)
{
    if (value.type & CVZAD_ARRAY) {
        const auto element = static_cast<VarType>(value.type & ~static_cast<std::uint32_t>(CVZAD_ARRAY));
        // Only one and two dimensions are accepted.
        if (value.dims != 1 && value.dims != 2)
            throw OleError(platform::E_INVALIDARG, "A broker plugin passed an array of " + std::to_string(value.dims) + " dimensions");
        std::vector<platform::ArrayBound> bounds;
        std::int64_t total = 1;
        for (std::uint32_t d = 0; d < value.dims; ++d) {
            if (value.count[d] > static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max()))
                throw OleError(platform::E_OUTOFMEMORY, "Array too large");
            bounds.push_back({value.lower[d], static_cast<std::int32_t>(value.count[d])});
            // The counts are checked against the int32 maximum and the running product against
            // kMaxArrayElements after each dimension, so the int64 product cannot overflow.
            total *= value.count[d];
            if (total > platform::kMaxArrayElements)
                throw OleError(platform::E_OUTOFMEMORY, "Array too large");
        }
        // An empty array may come with null items.
        if (total > 0 && !value.items)
            throw OleError(platform::E_INVALIDARG, "A broker plugin passed an array without elements");
        SafeArray array(element, std::move(bounds));
        for (std::int64_t k = 0; k < total; ++k)
            array.PutFlat(static_cast<std::size_t>(k), FromAbi(value.items[k]));
        return Variant(std::move(array));
    }
    switch (value.type) {
    case CVZAD_EMPTY:
        return Variant();
    case CVZAD_NULL:
        return Variant::Null();
    case CVZAD_INTEGER:
        // The ABI integer is narrowed to 32 bits.
        return Variant(static_cast<std::int32_t>(value.integer));
    case CVZAD_DOUBLE:
        return Variant(value.real);
    case CVZAD_DATE:
        if (!platform::IsValidDateValue(value.real))
            throw OleError(platform::E_INVALIDARG, "A broker plugin passed a date outside the years 100 to 9999");
        return Variant::FromDate(value.real);
    case CVZAD_STRING:
        // A null text gives an empty string. The length is used rather than a terminator, so
        // embedded NUL bytes survive.
        return Variant(std::string(value.text ? value.text : "", value.text ? value.text_length : 0));
    case CVZAD_BOOLEAN:
        return Variant(value.integer != 0);
    default:
        throw OleError(platform::DISP_E_BADVARTYPE, "A broker plugin passed a value of unknown type " + std::to_string(value.type));
    }
}

platform::DispatchPtr CreatePluginObject(const std::string& libraryPath, const std::string& typeName,
                                         platform::DispatchPtr eventSink)
{
    // Load and version errors surface here, before any sink is made.
    const Library lib = OpenLibrary(libraryPath);
    auto sink = std::make_unique<SinkAdapter>();
    sink->base.functions = &kSinkFunctions;
    sink->target = std::move(eventSink);
    CVZAD_Error error{};
    // The plugin receives the adapter's base address. The adapter is owned by the PluginObject, so
    // it lives until that object releases the plugin's object.
    CVZAD_Object* object = lib.create(typeName.c_str(), &sink->base, &error);
    if (!object) {
        error.message[sizeof error.message - 1] = '\0';
        // A negative plugin code is kept; any other becomes REGDB_E_CLASSNOTREG. On this throw the
        // sink unique_ptr frees the adapter.
        throw OleError(error.code < 0 ? error.code : platform::REGDB_E_CLASSNOTREG,
                       error.message[0] ? error.message : "The broker proxy " + libraryPath + " cannot create " + typeName);
    }
    return std::make_shared<PluginObject>(object, std::move(sink));
}

} // namespace broker
