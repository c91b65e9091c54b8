#pragma once
// Whether the machine is online: some network interface other than loopback is up.
#include <functional>

bool IsInternetConnected();

// Test hook: replaces the check (an empty function restores the real one).
void SetInternetConnectedCheck(std::function<bool()> check);
