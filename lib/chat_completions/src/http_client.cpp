#include "chat_completions/http_client.hpp"
