// A shared library that is no proxy plugin: it exports neither entry point.
extern "C" int SomethingElse(void)
{
    return 42;
}
