#pragma once
// Forced inlining, which the decoders' hot loops are written around. The Sanitize build
// type defines CORVEXA_NO_FORCED_INLINE and leaves the choice to the compiler: at -O0 a
// flattened decoder takes about twice as long to compile, and the instrumented code it
// gives checks nothing the calls it replaces would not.
#if defined(CORVEXA_NO_FORCED_INLINE)
#define CORVEXA_ALWAYS_INLINE
#define CORVEXA_FLATTEN
#else
#define CORVEXA_ALWAYS_INLINE [[gnu::always_inline]]
#define CORVEXA_FLATTEN [[gnu::flatten]]
#endif
