// The simulated broker as a proxy plugin: the ABI entry points around sim::Broker, and one extra
// entry point, CVZAD_SimControl, through which tests and the run script steer the simulation.
// The environment variable CVZAD_SIM_SCRIPT may name a file of control commands (one per line)
// that is applied whenever a proxy object is created.
#include "SimBroker.h"

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>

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

void ApplyScriptFile()
{
    const char* path = std::getenv("CVZAD_SIM_SCRIPT");
    if (!path || !*path)
        return;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line))
        sim::Broker::Control(line);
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
