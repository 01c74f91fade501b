#pragma once
// Exception thrown by the writers of the access lists, so the code that
// catches it can tell their failures apart; anything catching
// std::runtime_error or std::exception catches it too.

#include <stdexcept>
#include <string>

class tagged_error : public std::runtime_error {
public:
    explicit tagged_error(const std::string &text) : std::runtime_error(text) {}
    ~tagged_error() override = default;
};
