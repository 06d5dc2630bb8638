// Real PKCS#11 clients find a key on SoftHSM through the module, and sign with it.

#include "EndToEnd/Shell.h"
#include "support/ModuleTest.h"

namespace torvik::test {
namespace {

/// The parameter is the trace.
class Client : public ModuleTest, public testing::WithParamInterface<bool> {
protected:
    void SetUp() override
    {
        addSoftHsm();
        setenv("MODULE", Module::builtPath().c_str(), 1);
        setenv("TOKEN", std::string(kSoftHsmLabel).c_str(), 1);
        setenv("PIN", std::string(kUserPin).c_str(), 1);
        ASSERT_TRUE(succeeds(R"sh(
            openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=Alice -keyout privkey -out cert
            openssl pkey -in privkey -pubout -out pubkey
            for type in privkey pubkey cert; do
                pkcs11-tool --module "$MODULE" --token-label "$TOKEN" --login --pin "$PIN" \
                    --write-object $type --type $type --id 01 --label Alice
            done)sh"));
        if (GetParam()) {
            trace.enable();
        }
    }

    void TearDown() override
    {
        // SoftHSM is also registered with the system, where a client might have found it instead.
        if (GetParam()) {
            EXPECT_THAT(trace.results("C_Sign"), testing::Contains(CKR_OK));
        }
        ModuleTest::TearDown();
    }
};

TEST_P(Client, Pkcs11Tool)
{
    EXPECT_TRUE(succeeds(R"sh(
        tool() { pkcs11-tool --module "$MODULE" --token-label "$TOKEN" --login --pin "$PIN" "$@"; }
        tool --list-objects --type privkey >keys
        grep 'label: *Alice' keys
        echo "A message" >message
        tool --sign --mechanism SHA256-RSA-PKCS --id 01 --input-file message --output-file signature
        openssl dgst -sha256 -verify pubkey -signature signature message)sh"));
}

// GnuTLS initialises every module with CKF_LIBRARY_CANT_CREATE_OS_THREADS, which this one refuses.
// It gets there through p11-kit's server, which does not pass that flag on.
TEST_P(Client, P11tool)
{
    EXPECT_TRUE(succeeds(R"sh(
        export P11_KIT_SERVER_ADDRESS=unix:path=$PWD/socket GNUTLS_PIN=$PIN
        p11-kit server --foreground --name "$PWD/socket" --provider "$MODULE" pkcs11: >server &
        trap "kill $!; wait" EXIT
        until grep -q ADDRESS server; do kill -0 $!; sleep 0.01; done

        tool() { p11tool --provider p11-kit-client.so --login "$@"; }
        tool --list-privkeys "pkcs11:token=${TOKEN// /%20}" >keys
        grep 'Label: Alice' keys
        tool --test-sign "$(sed -n 's/.*URL: //p' keys)" 2>result
        grep 'Verifying against public key in the token... ok' result)sh"));
}

TEST_P(Client, SshKeygen)
{
    EXPECT_TRUE(succeeds(R"sh(
        ssh-keygen -D "$MODULE" >alice.pub
        grep -F "$(ssh-keygen -i -m PKCS8 -f pubkey)" alice.pub

        printf '#!/bin/sh\necho "$PIN"\n' >askpass
        chmod +x askpass
        export SSH_ASKPASS=$PWD/askpass SSH_ASKPASS_REQUIRE=force
        ssh-keygen -q -t ed25519 -N '' -f bob
        ssh-keygen -D "$MODULE" -s alice.pub -I Bob bob.pub
        # Reading a certificate verifies its signature.
        ssh-keygen -L -f bob-cert.pub >certificate
        grep -F "Signing CA: RSA $(ssh-keygen -l -f alice.pub | cut -d ' ' -f 2)" certificate)sh"));
}

TEST_P(Client, Certutil)
{
    EXPECT_TRUE(succeeds(R"sh(
        echo "$PIN" >pin
        certutil -d . -N --empty-password
        modutil -dbdir . -force -add Torvik -libfile "$MODULE"

        tool() { certutil -d . -h "$TOKEN" -f pin "$@"; }
        tool -K >keys
        grep 'rsa *01 *Alice' keys
        tool -R -k 01 -s CN=Alice -a -o request
        openssl req -in request -noout -verify -pubkey 2>result | cmp - pubkey
        grep 'verify OK' result)sh"));
}

INSTANTIATE_TEST_SUITE_P(, Client, testing::Bool(),
                         [](const auto& test) { return test.param ? "Traced" : "Untraced"; });

} // namespace
} // namespace torvik::test
