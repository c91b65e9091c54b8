// The simulated broker as a proxy plugin: the ABI entry points around sim::Broker, and one extra
// entry point, CVZAD_SimControl, through which tests and the run script steer the simulation.
// The environment variable CVZAD_SIM_SCRIPT may name a file of control commands (one per line)
// that is applied whenever a proxy object is created. Lines appended to it later are applied as
// they arrive (a test changes the broker's faults while the program runs); after them the count
// of lines applied so far, then the last line's answer, is written to the file "<script>.applied",
// so the writer can wait for its change and read what a query answered.
#include "SimBroker.h"

#include <cstdlib>
#include <cstring>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <memory>
#include <string>
#include <thread>

#define CVZAD_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

constexpr std::int32_t kClassNotRegistered = static_cast<std::int32_t>(0x80040154u);

void SetError(CVZAD_Error* error, std::int32_t code, const std::string& text)
{
    if (!error)
        return;
    error->code = code;
    std::strncpy(error->message, text.c_str(), sizeof error->message - 1);
    error->message[sizeof error->message - 1] = '\0';
}

struct SimObject {
    CVZAD_Object base;
    std::unique_ptr<sim::Broker> broker;
};

std::int32_t Invoke(CVZAD_Object* self, const char* method, const CVZAD_Value* args, std::uint32_t argc,
                    const CVZAD_Output* out, CVZAD_Error* error)
{
    auto* object = reinterpret_cast<SimObject*>(self);
    try {
        std::vector<sim::Value> values;
        values.reserve(argc);
        for (std::uint32_t k = 0; k < argc; ++k)
            values.push_back(sim::FromAbi(args[k]));
        sim::Value result = object->broker->Invoke(method ? method : "", values);
        if (out && out->set) {
            sim::AbiViews views;
            out->set(out->context, -1, views.Make(result));
            for (std::uint32_t k = 0; k < argc; ++k)
                out->set(out->context, static_cast<std::int32_t>(k), views.Make(values[k]));
        }
        return 0;
    } catch (const sim::Failure& f) {
        SetError(error, f.code, f.what());
        return f.code;
    } catch (const std::exception& e) {
        SetError(error, sim::kFail, e.what());
        return sim::kFail;
    }
}

void Release(CVZAD_Object* self)
{
    delete reinterpret_cast<SimObject*>(self);
}

const CVZAD_ObjectFunctions kFunctions = {&Invoke, &Release};

// Where the script file has been read up to (complete lines only), and how many lines applied.
struct ScriptFollower {
    std::mutex lock;
    std::string path;
    std::streamoff offset = 0;
    long applied = 0;
    bool following = false;
};
ScriptFollower& Follower() { static auto* f = new ScriptFollower; return *f; } // outlives exit

// Applies the complete lines from `from` on (and a last line without its end when `whole`);
// answers where the next read starts. Lock held.
std::streamoff ApplyLinesFrom(ScriptFollower& f, std::streamoff from, bool whole = false)
{
    std::ifstream in(f.path, std::ios::binary);
    if (!in || !in.seekg(from))
        return from;
    std::string line, answer;
    long before = f.applied;
    while (std::getline(in, line)) {
        if (in.eof() && !whole)
            break;   // a line still being written: read it whole next time
        from += static_cast<std::streamoff>(line.size()) + (in.eof() ? 0 : 1);
        answer = sim::Broker::Control(line);
        ++f.applied;
    }
    if (f.applied != before) {
        const std::string tmp = f.path + ".applied.tmp";
        if (std::FILE* out = std::fopen(tmp.c_str(), "w")) {
            std::fprintf(out, "%ld\n%s", f.applied, answer.c_str());
            std::fclose(out);
            std::rename(tmp.c_str(), (f.path + ".applied").c_str());
        }
    }
    return from;
}

void ApplyScriptFile()
{
    const char* path = std::getenv("CVZAD_SIM_SCRIPT");
    if (!path || !*path)
        return;
    ScriptFollower& f = Follower();
    std::lock_guard lock(f.lock);
    f.path = path;
    f.offset = ApplyLinesFrom(f, 0, true);
    if (f.following)
        return;
    f.following = true;
    std::thread([&f] {
        for (;;) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            std::lock_guard lock(f.lock);
            f.offset = ApplyLinesFrom(f, f.offset);
        }
    }).detach();
}

} // namespace

CVZAD_EXPORT std::uint32_t CVZAD_PluginAbiVersion(void)
{
    return CVZAD_ABI_VERSION;
}

CVZAD_EXPORT CVZAD_Object* CVZAD_CreateObject(const char* typeName, CVZAD_Object* sink, CVZAD_Error* error)
{
    if (!typeName || std::strcmp(typeName, CVZAD_PROXY_TYPE_NAME) != 0) {
        SetError(error, kClassNotRegistered, std::string("Type not found: ") + (typeName ? typeName : ""));
        return nullptr;
    }
    try {
        ApplyScriptFile();
        auto object = std::make_unique<SimObject>();
        object->base.functions = &kFunctions;
        object->broker = std::make_unique<sim::Broker>([sink](const sim::Event& e) {
            if (!sink)
                return;
            sim::AbiViews views;
            const CVZAD_Value* args = views.Make(e.args);
            CVZAD_Error ignored{};
            sink->functions->invoke(sink, e.name.c_str(), args, static_cast<std::uint32_t>(e.args.size()), nullptr, &ignored);
        });
        return &object.release()->base;
    } catch (const std::exception& e) {
        SetError(error, sim::kFail, e.what());
        return nullptr;
    }
}

// Steers the simulation; see sim::Broker::Control for the commands. The answer stays valid until
// the calling thread's next call.
CVZAD_EXPORT const char* CVZAD_SimControl(const char* command)
{
    thread_local std::string answer;
    answer = sim::Broker::Control(command ? command : "");
    return answer.c_str();
}
