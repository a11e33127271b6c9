// Manifest retrieval (worker mode 0) and validation: fetch the manifest into memory through the
// connection types until one yields a document whose element is HaldenPatcher, take the
// product-wide settings from it and build the distribution tree.
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "patcher/core/kept_manifest.h"
#include "patcher/core/patch_driver.h"
#include "patcher/core/patcher.h"
#include "patcher/core/release_check.h"
#include "patcher/install/install.h"
#include "patcher/manifest/attributes.h"
#include "patcher/manifest/change_list.h"
#include "patcher/manifest/confined_names.h"
#include "patcher/manifest/digest.h"
#include "patcher/manifest/distribution.h"
#include "patcher/manifest/manifest_document.h"
#include "patcher/manifest/path_macros.h"
#include "patcher/transfer/staging.h"
#include "patcher/transfer/text_format.h"
#include "platform/file.h"
#include "platform/path.h"

namespace {

// Room for the largest manifest text the parser takes and its terminator. A signed manifest of
// 100,000 files is about 19 MB; the text is held at the size the body has.
constexpr uint32_t kManifestLimit = kManifestMaxInflatedBytes + 1;
// The served bytes of a signed manifest are checked before they are inflated: the cap of the
// compressed body, plus one for the terminator the download keeps room for.
constexpr uint32_t kSignedManifestLimit = kManifestMaxCompressedBytes + 1;
constexpr const char* kRerunMarker = "<TITLE>_rerun_xml_script_</TITLE>";
// A server that answers with the rerun marker this often in a row is not going to stop.
constexpr int kMaxReruns = 10;
constexpr size_t kMaxProductChangeText = 65535;
// The most a change text may be on the wire and inflated: what is shown is far less.
constexpr int kChangeTextFileLimit = 1 << 20;
constexpr size_t kMaxRoot = 255;
constexpr const char* kRerunFailedText =
    "Error opening remote xml file.\nCould not access patcher update file.  Please verify your "
    "network connection.  If the problem persists, please contact support.crownfall.com.\n";

enum class Attempt { Succeeded, Failed, AuthorizationRequired, Refused };

// Why an attempt was refused: the code and text to report once the attempts have ended.
struct Refusal {
    int code = 0;
    std::string text;
};

void CopyRoot(char* destination, const char* text) {
    std::snprintf(destination, kMaxRoot + 1, "%s", text);
}

}  // namespace

void PatchDriver::SetConnectionType(int type) {
    if (type >= 0 && type < kConnectionTypeCount) {
        connectionType_.store(type);
    }
}

int PatchDriver::NextConnectionType() {
    for (int type = 0; type < kConnectionTypeCount; ++type) {
        if (connectionTypePossible_[type]) {
            return type;
        }
    }
    for (int type = 0; type < kConnectionTypeCount; ++type) {
        if (!connectionTypeTried_[type]) {
            return type;
        }
    }
    return -1;
}

// One attempt with connection type `type`; on success the document is held.
static Attempt TryConnectionType(PatchDriver& driver, int type, Refusal* refusal) {
    char line[128];
    std::snprintf(line, sizeof line, "Memory Download Internet Type %d Begin...\n", type);
    driver.Log(line, kLogChannelEngine);
    driver.SetConnectionType(type);
    driver.MarkConnectionTypeTried(type);

    const char* host = driver.GetServerHost();
    const char* path = driver.GetManifestPath();
    const bool signedRelease = driver.VerifiesReleases();
    ReleaseFetch fetch;
    std::optional<std::string> body =
        !signedRelease
            ? driver.DownloadToMemory(kManifestLimit, host, driver.GetServerPort(), path, 1)
        : path ? driver.FetchSignedManifest(host, path, &fetch)
               : std::nullopt;
    driver.Log("Memory Download of XML Operation Complete.\n", kLogChannelEngine);
    // The answer behind the attempt, kept for the words the player is shown; a refusal of the
    // text below replaces it only when the server's answer was not already an error.
    FailureCause cause = driver.LastMemoryCause();
    driver.NoteFailureCause(cause);
    if (!body) {
        if (fetch.outcome == ReleaseFetchOutcome::Refused) {
            refusal->code = fetch.check.code;
            refusal->text = std::move(fetch.check.text);
            return Attempt::Refused;
        }
        return signedRelease && fetch.outcome == ReleaseFetchOutcome::AuthorizationRequired
                   ? Attempt::AuthorizationRequired
                   : Attempt::Failed;
    }
    driver.Log("Verifying Download...\n", kLogChannelEngine);
    // A signed manifest is what its publisher signed; a rerun page cannot be signed.
    for (int reruns = 0; !signedRelease && body->find(kRerunMarker) != std::string::npos;
         ++reruns) {
        body = reruns < kMaxReruns
                   ? driver.DownloadToMemory(kManifestLimit, host, driver.GetServerPort(), path, 1)
                   : std::nullopt;
        if (!body) {
            driver.GetPatcher()->ReportError(kResultRerunFailed, kRerunFailedText);
            return Attempt::Failed;
        }
    }

    const std::string_view text = *body;
    std::snprintf(line, sizeof line, "Checking Memory, size of buffer is %d\n",
                  static_cast<int>(text.size()));
    driver.Log(line, kLogChannelEngine);
    ManifestParseStatus status;
    XmlDocument document = ParseManifestMemory(
        text.data(), text.size(), &status, [&driver] { return driver.IsCancelled(); },
        ManifestForm::Model);
    const bool serverRefused =
        cause.httpStatus != 0 && (cause.httpStatus < 200 || cause.httpStatus > 299);
    if (!document) {
        if (std::string refusal = ManifestRefusalLine(status); !refusal.empty()) {
            driver.Log(refusal.c_str(), kLogChannelEngine);
        }
        if (!serverRefused && status.error != ManifestParseError::Aborted) {
            cause.manifest = status.error == ManifestParseError::TooLarge ||
                                     status.error == ManifestParseError::TooManyAttributes
                                 ? FailureCause::Manifest::TooLarge
                                 : FailureCause::Manifest::Malformed;
            driver.NoteFailureCause(cause);
        }
        return text.find("Authorization Required") != std::string_view::npos
                   ? Attempt::AuthorizationRequired
                   : Attempt::Failed;
    }
    driver.Log("Memory Verification Start...\n", kLogChannelEngine);
    driver.Log("m_xmlInfo is a valid pointer\n", kLogChannelEngine);
    if (ManifestRoot(document.get()) != nullptr) {
        driver.SetManifestDocument(std::move(document));
        return Attempt::Succeeded;
    }
    driver.Log("Memory Download failed.  Trying file download...\n", kLogChannelEngine);
    if (!serverRefused) {
        cause.manifest = FailureCause::Manifest::Malformed;
        driver.NoteFailureCause(cause);
    }
    const xmlNode* root = xmlDocGetRootElement(document.get());
    if (root != nullptr) {
        char rootLine[320];
        std::snprintf(rootLine, sizeof rootLine, "Root element is %.255s\n",
                      reinterpret_cast<const char*>(root->name));
        driver.Log(rootLine, kLogChannelEngine);
    } else {
        driver.Log("No XML Root Element found.\n", kLogChannelEngine);
    }
    return Attempt::Failed;
}

std::optional<std::string> PatchDriver::FetchSignedManifest(const char* host, const char* path,
                                                            ReleaseFetch* fetch) {
    fetch->outcome = ReleaseFetchOutcome::Failed;
    // The signature is always fetched whole: it is a few hundred bytes, a release signed again
    // (a later expiry over the same manifest) changes only it, and it is what proves the kept
    // manifest still stands. The manifest is asked for only if it changed from the kept copy.
    const std::string signaturePath = std::string(path) + ".minisig";
    std::optional<std::string> signature =
        downloader_.DownloadBytes(kSignatureFileLimit, host, port_, signaturePath.c_str());
    if (!signature) {
        return std::nullopt;
    }
    const std::string source = Format("%s:%d%s", host, port_, path);
    std::optional<KeptManifest> kept =
        ReadKeptManifest(startDirectory_, source, kSignedManifestLimit - 1);
    BodyValidators fresh;
    bool unchanged = false;
    std::optional<std::string> served = downloader_.DownloadBytesIfChanged(
        kSignedManifestLimit, host, port_, path, kept ? kept->validators : BodyValidators{}, &fresh,
        &unchanged);
    if (!served) {
        return std::nullopt;
    }
    if (unchanged) {
        Log("The manifest is unchanged on the server; the kept copy is checked again.\n",
            kLogChannelEngine);
        *served = std::move(kept->served);
    } else if (served->find("Authorization Required") != std::string::npos) {
        fetch->outcome = ReleaseFetchOutcome::AuthorizationRequired;
        return std::nullopt;
    }
    const std::string statePath = JoinPath(startDirectory_, kReleaseStateName);
    // A damaged state proves nothing either way, and deleting it would take the same access as
    // damaging it: the release is judged by its signature and expiry, as with no state, and its
    // serial then replaces the damage, so a disk error never locks the player out.
    bool damaged = false;
    const uint64_t accepted = ReadAcceptedSerial(statePath.c_str(), &damaged);
    if (damaged) {
        Log(Format("The release state %s is damaged; it is replaced by the serial of the release "
                   "if its signature holds.\n",
                   kReleaseStateName)
                .c_str(),
            0);
    }
    fetch->check = CheckRelease(releaseKey_, *signature, *served, accepted, platform::GetTime());
    if (fetch->check.code != 0 && unchanged) {
        // The kept bytes may be damaged, or the server's copy changed under the same
        // validators: what the server has now decides.
        Log("The kept manifest does not verify; it is dropped and fetched whole.\n",
            kLogChannelEngine);
        DropKeptManifest(startDirectory_);
        unchanged = false;
        served = downloader_.DownloadBytesIfChanged(kSignedManifestLimit, host, port_, path,
                                                    BodyValidators{}, &fresh, &unchanged);
        if (!served) {
            return std::nullopt;
        }
        fetch->check =
            CheckRelease(releaseKey_, *signature, *served, accepted, platform::GetTime());
    }
    if (fetch->check.code != 0) {
        fetch->outcome = ReleaseFetchOutcome::Refused;
        return std::nullopt;
    }
    std::optional<std::string> text = ManifestTextOf(*served, kManifestLimit);
    if (!text) {
        Log("The signed manifest does not inflate.\n", kLogChannelEngine);
        return std::nullopt;
    }
    if (!unchanged) {
        KeepManifest(source, fresh, *served);
    }
    const ReleaseStamp& stamp = fetch->check.stamp;
    Log(Format("Release %llu verified; expires %s.\n",
               static_cast<unsigned long long>(stamp.serial), FormatUtcTime(stamp.expires).c_str())
            .c_str(),
        kLogChannelEngine);
    // Installed on a state that may not have reached the disk, the release could be undercut
    // by an older one after a power cut: a state not written is a refusal.
    if ((stamp.serial > accepted || damaged) &&
        !WriteAcceptedSerial(statePath.c_str(), stamp.serial)) {
        Log("The release state could not be written.\n", kLogChannelEngine);
        fetch->check.code = kResultSync;
        fetch->check.text = Format(
            "The release state %s could not be written to the disk; "
            "nothing was installed.\n",
            kReleaseStateName);
        fetch->outcome = ReleaseFetchOutcome::Refused;
        return std::nullopt;
    }
    releaseVerified_ = true;
    fetch->outcome = ReleaseFetchOutcome::Fetched;
    return text;
}

void PatchDriver::KeepManifest(const std::string& source, const BodyValidators& validators,
                               const std::string& served) {
    // Without validators the server cannot say the copy is current: an old one would only cost
    // a read and a check before the manifest is fetched whole anyway.
    if (validators.Empty()) {
        DropKeptManifest(startDirectory_);
        return;
    }
    if (!WriteKeptManifest(startDirectory_, {source, validators, served})) {
        Log("The verified manifest could not be kept; the next check fetches it whole.\n",
            kLogChannelEngine);
        DropKeptManifest(startDirectory_);
    }
}

bool PatchDriver::RetrieveManifest(WorkerRequest* request) {
    for (bool& possible : connectionTypePossible_) {
        possible = true;
    }
    const int remembered = connectionType_.load();
    int type = remembered >= 0 ? remembered : NextConnectionType();
    releaseVerified_ = false;
    if (releaseKey_.empty()) {
        Log("Releases are not verified: this patcher was built without a release key.\n",
            kLogChannelEngine);
    }

    // Every connection type, retry and change text of the check share one bound, so that a silent
    // or dripping server keeps the player waiting a known time at most.
    downloader_.StartCheckDeadline();
    if (serverHost_) {
        Attempt attempt = Attempt::Failed;
        Refusal refusal;
        // The connection types are tried one after another; a passing failure is retried with
        // backoff from one allowance for them all, so no server at all costs one backoff.
        downloader_.ShareRetries(Downloader::GetRetryPolicy().retries);
        while (type != -1) {
            attempt = TryConnectionType(*this, type, &refusal);
            if (attempt == Attempt::AuthorizationRequired || attempt == Attempt::Refused) {
                break;
            }
            char line[128];
            if (attempt == Attempt::Failed) {
                std::snprintf(line, sizeof line, "Memory Download Internet Type %d Unsuccessful.\n",
                              type);
                Log(line, kLogChannelEngine);
                connectionTypePossible_[type] = false;
                type = NextConnectionType();
                continue;
            }
            connectionTypePossible_[type] = true;
            if (type != remembered) {
                patcher_->OnConnectionTypeChanged(type);
                SetConnectionType(type);
            }
            std::snprintf(line, sizeof line, "Memory Download Internet Type %d Successful.\n",
                          type);
            Log(line, kLogChannelEngine);
            break;
        }
        downloader_.EndSharedRetries();
        if (attempt != Attempt::Succeeded) {
            downloader_.EndCheckDeadline();
        }
        if (attempt == Attempt::Refused) {
            Log(refusal.text.c_str(), kLogChannelEngine);
            patcher_->ReportError(refusal.code, refusal.text.c_str());
            patcher_->OnInitialized(false);
            return false;
        }
        if (attempt == Attempt::AuthorizationRequired) {
            Log("Authorization Required.\n", kLogChannelEngine);
            patcher_->ReportError(kResultAuthentication, "Authentication failed for user.\n");
            patcher_->OnInitialized(false);
            return false;
        }
        if (attempt != Attempt::Succeeded) {
            Log("Memory Download Operation Failed.\n", kLogChannelEngine);
            patcher_->ReportError(kResultNoConnection, "Could not establish a valid connection.\n");
            patcher_->OnInitialized(false);
            return false;
        }
        Log("Memory Download Successful.\n", kLogChannelEngine);
    }

    Log("Contents valid; Continuing Initialization...\n", kLogChannelEngine);
    bool result = ValidateManifest();
    downloader_.EndCheckDeadline();
    // The rescan refreshes what the tree says about the local files; a manifest that did not
    // validate has no tree to rescan and stays a failure.
    if (result && autoScan_) {
        RescanPhase(request ? request->distributionList : nullptr, request ? request->flags : 0);
    }
    patcher_->OnInitialized(result);
    return result;
}

bool PatchDriver::ValidateManifest() {
    Log(manifestDocument_ ? "m_xmlInfo is a valid pointer\n" : "m_xmlInfo is NULL\n",
        kLogChannelEngine);
    xmlNode* root = ManifestRoot(manifestDocument_.get());
    if (root == nullptr) {
        Log("XML Invalid: xml file output to PatchTest.xml\n", kLogChannelEngine);
        SaveManifestFile(manifestDocument_.get(), "PatchTest.xml");
        patcher_->ReportError(kResultManifestType,
                              "Document of the wrong type, HaldenPatcher expected\n");
        manifestDocument_.reset();
        return false;
    }
    manifestVersion_ = ReadIntAttribute(root, "Version", 0);

    Log("Checking XML for Product...\n", kLogChannelEngine);
    xmlNode* product = root->children;
    while (product != nullptr && product->type != XML_ELEMENT_NODE) {
        product = product->next;
    }
    if (product == nullptr) {
        patcher_->ReportError(kResultManifestType, "No Product element found\n");
        manifestDocument_.reset();
        return false;
    }
    if (!IsNamed(product, "Product")) {
        patcher_->ReportError(kResultManifestType,
                              "Outer node of the wrong type, Product expected\n");
        manifestDocument_.reset();
        return false;
    }
    const auto refuseUnproved = [this](const std::string& entry) {
        const std::string message = Format(
            "The signed patch manifest gives no SHA-256 for %.300s; nothing was installed.\n",
            entry.c_str());
        Log(message.c_str(), 0);
        patcher_->ReportError(kResultDigest, message.c_str());
    };
    // A verified release proves every byte it installs or starts: an entry without its SHA-256
    // refuses the whole release here, before anything it names is fetched.
    if (releaseVerified_) {
        if (const std::string entry = EntryWithoutDigest(product); !entry.empty()) {
            refuseUnproved(entry);
            manifestDocument_.reset();
            return false;
        }
    }
    productName_ = ReadStringAttribute(product, "Name", nullptr);
    patcher_->OnProductName(productName_ ? productName_->c_str() : nullptr);

    Log("Checking XML for Root Paths...\n", kLogChannelEngine);
    Text rootText = ReadStringAttribute(product, "Root", nullptr);
    SetProductRoot(TextOrNull(rootText));
    CreateProductRoot();
    TakeManifestMirrors(product);

    for (xmlNode* child = product->children; child; child = child->next) {
        if (child->type == XML_ELEMENT_NODE && IsNamed(child, "Changes")) {
            LoadChangeLog(child);
        }
    }

    if (!topDistribution_) {
        topDistribution_ = std::make_unique<Distribution>();
        request_.distribution = topDistribution_.get();
    }
    installedPaths_.clear();
    topDistribution_->Build(product, this);
    topDistribution_->CollectState();
    // The tree keeps copies of everything it read and nothing reads the document after the
    // build, so its memory goes now rather than at the next retrieval.
    manifestDocument_.reset();
    EndRetrieval(false);

    // An external manifest's entry without its SHA-256: the tree is kept (it refers to the
    // document) but never scanned or patched.
    if (releaseVerified_ && !topDistribution_->Record().unprovedEntry.empty()) {
        refuseUnproved(topDistribution_->Record().unprovedEntry);
        return false;
    }
    if (!patcher_->IsCancelled()) {
        initialised_.store(true);
    }
    return true;
}

void PatchDriver::SetProductRoot(const char* rootText) {
    CopyRoot(savedDirectory_, platform::GetCurrentDirectory().c_str());
    if (productRoot_[0] != '\0') {
        if (!platform::IsDirectory(productRoot_)) {
            EnsureDirectory(productRoot_, nullptr);
        }
        return;
    }
    productRoot_[0] = '\0';
    if (rootText == nullptr || std::strlen(rootText) < 2) {
        return;
    }
    std::string root;
    if (rootText[1] != ':' && rootText[0] == '\\') {
        root = std::string(platform::DrivePrefix()) + rootText;
    } else {
        root = rootText;
    }
    // A cut root would put the product somewhere else entirely.
    if (root.size() > kMaxRoot) {
        char message[320];
        std::snprintf(message, sizeof message, "Could not generate path %.255s\n", root.c_str());
        patcher_->ReportError(kResultPath, message);
        return;
    }
    // The product's files all go below its root: it must not lead out of the game directory.
    if (const std::string problem = LocalPathProblem(root.c_str(), savedDirectory_);
        !problem.empty()) {
        const std::string message = Format(
            "The manifest's product root \"%.255s\" is refused (%s); no product root is set.\n",
            root.c_str(), problem.c_str());
        Log(message.c_str(), kLogChannelEngine);
        patcher_->ReportError(kResultUnsafePath, message.c_str());
        return;
    }
    CopyRoot(productRoot_, root.c_str());
}

bool PatchDriver::CreateProductRoot() {
    if (std::strlen(productRoot_) < 2) {
        return true;
    }
    if (EnsureDirectory(productRoot_, nullptr)) {
        return true;
    }
    char message[320];
    std::snprintf(message, sizeof message, "Could not generate path %s\n", productRoot_);
    patcher_->ReportError(kResultPath, message);
    return false;
}

bool PatchDriver::LoadChangeLog(xmlNode* changesElement) {
    Text server = ReadStringAttribute(changesElement, "Server", GetServerHost());
    int changePort = ReadIntAttribute(changesElement, "Port", 0);
    if (changePort == 0) {
        changePort = port_;
    }
    Text remotePath = ReadStringAttribute(changesElement, "RemotePath", nullptr);
    bool compressed = ReadBoolAttribute(changesElement, "Compressed", false);
    int32_t version = ReadIntAttribute(changesElement, "Version", 0);
    int32_t downloadSize = ReadIntAttribute(changesElement, "DownloadSize", 0);
    int kind = ReadBoolAttribute(changesElement, "MaintenanceType", false) ? 1 : 0;
    if (!remotePath || !server) {
        return false;
    }

    // Not a reporting download: a change text that cannot be fetched must not stop the run and
    // cancel the engine in the middle of its initialisation.
    Text digest = ReadStringAttribute(changesElement, "SHA256", nullptr);
    const std::string key = ChangeTextKey(server->c_str(), changePort, remotePath->c_str(),
                                          compressed, downloadSize, TextOrNull(digest));
    if (const std::string* known = KnownChangeText(key)) {
        InsertChangeEntry(kind, version,
                          CutChangeText(*known, downloadSize, kMaxProductChangeText));
        return true;
    }
    std::string temporary = MakeTempFileName(Journal(), ".txt", nullptr);
    std::optional<std::string> text;
    // Nobody states the text's size: it is bounded like one, so a bomb ends as a failed download
    // having written at most that much.
    const int result = downloader_.GetToFile({.server = server->c_str(),
                                              .port = changePort,
                                              .remotePath = remotePath->c_str(),
                                              .localPath = temporary.c_str(),
                                              .compressed = compressed ? 1 : 0,
                                              .downloadSize = kChangeTextFileLimit,
                                              .reporting = false,
                                              .proof = BoundedProof(kChangeTextFileLimit)});
    if (result == 0) {
        if (DigestAllowsFile(TextOrNull(digest), releaseVerified_, temporary.c_str())) {
            text = ReadChangeText(temporary.c_str(), downloadSize, kChangeTextKeptLimit);
        } else {
            const std::string message =
                Format("%s does not match its SHA-256 in the manifest (or has none); not used.\n",
                       remotePath->c_str());
            Log(message.c_str(), kLogChannelEngine);
            patcher_->ReportError(kResultDigest, message.c_str());
        }
    }
    platform::DeleteFile(temporary.c_str());
    if (!text) {
        return false;
    }
    KeepChangeText(key, *text);
    InsertChangeEntry(kind, version, CutChangeText(*text, downloadSize, kMaxProductChangeText));
    return true;
}

void PatchDriver::InsertChangeEntry(int kind, int32_t version, const std::string& text) {
    if (!changeLogs_[kind]) {
        changeLogs_[kind] = std::make_unique<ChangeList>();
    }
    changeLogs_[kind]->Insert(version, text);
}

const std::string* PatchDriver::KnownChangeText(const std::string& key) const {
    const auto found = changeTexts_.find(key);
    return found != changeTexts_.end() ? &found->second : nullptr;
}

void PatchDriver::KeepChangeText(const std::string& key, const std::string& text) {
    changeTexts_[key] = text;
}

std::string PatchDriver::ReleaseChangeText(int32_t newerThan) const {
    std::vector<const ChangeEntry*> newer;
    if (changeLogs_[0]) {
        for (const ChangeEntry* entry = changeLogs_[0]->First(); entry; entry = entry->next.get()) {
            if (entry->version > newerThan) {
                newer.push_back(entry);
            }
        }
    }
    std::string text;
    for (auto entry = newer.rbegin(); entry != newer.rend(); ++entry) {
        if (!text.empty()) {
            text += "\n";
        }
        text += (*entry)->text;
        if (text.back() != '\n') {
            text += '\n';
        }
    }
    return text;
}
