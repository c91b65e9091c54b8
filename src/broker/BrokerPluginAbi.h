/* The binary interface between the order server and a broker proxy plugin, the shared library
 * "ZAD API/<folder>/CVZAD.DLL". Plain C, so that a plugin needs nothing of the program and either
 * side can be rebuilt on its own. Any change that is not purely additive raises the version.
 *
 * Loading: the program opens the library, calls CVZAD_PluginAbiVersion and refuses a library whose
 * version differs from CVZAD_ABI_VERSION, then calls CVZAD_CreateObject with the type name
 * "CVZAD.ZADClientProxy" and its event sink. The library is never unloaded.
 *
 * Objects are late bound: every call names its method and passes its arguments as values; a
 * by-reference argument or the result is written back through the caller's CVZAD_Output.
 * Values handed over (arguments, output values, error texts) are only borrowed for the duration
 * of the call; whoever keeps one copies it.
 *
 * The event sink is an object like any other, with the members of the program's broker event
 * interface as methods ("OnStatusUpdate", "OnOrderStatusUpdate", ...). A plugin may call it from
 * any thread, also inside a call the program made. The sink only copies the event and queues it
 * for the program's main thread, so its calls are cheap and never re-enter the plugin. The sink
 * stays valid until the proxy object's release has returned; release must have stopped every
 * thread of the object that could still call the sink.
 */
#ifndef CVZAD_BROKER_PLUGIN_ABI_H
#define CVZAD_BROKER_PLUGIN_ABI_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define CVZAD_ABI_VERSION 1u
#define CVZAD_PROXY_TYPE_NAME "CVZAD.ZADClientProxy"

/* Value types; the numbers are those of automation variants. */
enum {
    CVZAD_EMPTY = 0,
    CVZAD_NULL = 1,
    CVZAD_INTEGER = 3,  /* 32-bit signed */
    CVZAD_DOUBLE = 5,
    CVZAD_DATE = 7,     /* days since 30 December 1899, time of day as the fraction */
    CVZAD_STRING = 8,   /* UTF-8 */
    CVZAD_BOOLEAN = 11, /* integer -1 (true) or 0 (false) */
    CVZAD_VARIANT = 12, /* only as an array element type: each element carries its own type */
    CVZAD_ARRAY = 0x2000 /* or-ed with the element type */
};

typedef struct CVZAD_Value {
    uint32_t type;
    int32_t integer;          /* INTEGER, BOOLEAN */
    double real;              /* DOUBLE, DATE */
    const char* text;         /* STRING: text_length bytes, not necessarily NUL-terminated */
    uint32_t text_length;
    uint32_t dims;            /* arrays: 1 or 2 */
    int32_t lower[2];         /* arrays: the lower bound of each dimension */
    uint32_t count[2];        /* arrays: the element count of each dimension (count[1] is 1 for one dimension) */
    const struct CVZAD_Value* items; /* arrays: count[0] * count[1] elements, the first index running fastest */
} CVZAD_Value;

typedef struct CVZAD_Output {
    void* context;
    /* index -1: the method's result; 0 .. argc-1: the new value of that by-reference argument.
     * The value is copied before set returns. */
    void (*set)(void* context, int32_t index, const CVZAD_Value* value);
} CVZAD_Output;

typedef struct CVZAD_Error {
    int32_t code;       /* a negative HRESULT */
    char message[512];  /* UTF-8, NUL-terminated */
} CVZAD_Error;

typedef struct CVZAD_Object CVZAD_Object;

typedef struct CVZAD_ObjectFunctions {
    /* Calls a method by name (names compare without regard to case). Returns 0 on success;
     * otherwise the negative HRESULT that it also stores in *error with a message.
     * out may be NULL when the caller reads neither the result nor the arguments. */
    int32_t (*invoke)(CVZAD_Object* self, const char* method, const CVZAD_Value* args, uint32_t argc,
                      const CVZAD_Output* out, CVZAD_Error* error);
    /* Ends the object. Nothing of it may run afterwards. */
    void (*release)(CVZAD_Object* self);
} CVZAD_ObjectFunctions;

struct CVZAD_Object {
    const CVZAD_ObjectFunctions* functions;
};

/* Exported by every plugin. */
typedef uint32_t (*CVZAD_PluginAbiVersionFn)(void);
/* Creates an object of the named type bound to the event sink; NULL with *error filled on failure. */
typedef CVZAD_Object* (*CVZAD_CreateObjectFn)(const char* type_name, CVZAD_Object* event_sink, CVZAD_Error* error);

#define CVZAD_ABI_VERSION_SYMBOL "CVZAD_PluginAbiVersion"
#define CVZAD_CREATE_OBJECT_SYMBOL "CVZAD_CreateObject"

#ifdef __cplusplus
}
#endif

#endif
