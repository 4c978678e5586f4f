#pragma once

// The two HTML pages the platform serves; their scripts talk to the admin API.
namespace Pages {
extern const char *const statusPage;
extern const char *const bindingPage;
} // namespace Pages
