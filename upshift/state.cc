/*
 * Keeps one State object; resetState() assigns over it, so references stay valid.
 */
#include "state.h"

namespace upshift {

namespace {
State g_state;
}  // namespace

State& state() { return g_state; }
void resetState() { g_state = State(); }

}  // namespace upshift
