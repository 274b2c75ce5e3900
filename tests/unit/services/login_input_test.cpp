// LoginInput binding: the required fields and their types.
#include <gtest/gtest.h>

#include <string>

#include "services/login_input.hpp"

using namespace ostrivo;

// Binds JSON bodies to a LoginInput: first one that passes, then a table of bodies that must fail
// with an error naming the field or the fault, and last a wrongly typed register that passes
// because the final argument is false.
TEST(LoginInputBinding, RequiredFieldsAndTypes) {
  LoginInput in;
  std::string error;
  // The unknown key x does not make the binding fail.
  EXPECT_TRUE(bindLoginInput(R"({"username":"a","password":"b","register":true,"x":1})", in, error, true));
  EXPECT_TRUE(in.register_);
  struct Case {
    const char* body;
    const char* errorPart;
  } cases[] = {
      {R"({"username":"a"})", "password"},
      {R"({"username":"","password":"b"})", "username"},
      {R"({"username":"a","password":"b","register":"true"})", "register"},
      {R"({"username":1,"password":"b"})", "username"},
      {"[]", "LoginInput"},
      {"{", "parse error"},
  };
  for (const Case& c : cases) {
    // A fresh input for each body keeps the values of earlier rows out.
    LoginInput input;
    EXPECT_FALSE(bindLoginInput(c.body, input, error, true)) << c.body;
    EXPECT_NE(error.find(c.errorPart), std::string::npos) << c.body << " -> " << error;
  }
  // The site login ignores the whisper keys.
  EXPECT_TRUE(bindLoginInput(R"({"username":"a","password":"b","register":"x"})", in, error, false));
}
