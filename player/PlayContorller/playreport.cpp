/*
 * Gives the abstract report interface its one compiled definition.
 */
#include "playreport.h"

// Needed at link time: implementations' destructors call it.
PlayReport::~PlayReport() = default;
