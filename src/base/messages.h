// The catalogue of what the user reads: every fixed sentence and label the
// program shows, in one place, so that one meaning has one wording. Texts
// built from parts (a volume's name after kMissingVolume, a nested archive's
// name before kNestedFailed) keep their parts here and their assembly at the
// one place that builds them.
#pragma once

#include <string>

namespace tovrix::msg {

// Jobs
inline constexpr const char* kBadJob = "任务参数无效";
inline constexpr const char* kBadDestination = "目标目录无效";
inline constexpr const char* kBadPackOptions = "压缩参数无效";
inline constexpr const char* kZipPassword = "ZIP 密码请使用英文、数字或半角符号，中文密码请选择 7Z";
inline constexpr const char* kPackIntoItself = "请在源文件夹之外保存压缩包";
inline constexpr const char* kPasswordNeeded = "请输入解压密码";
inline constexpr const char* kBadPassword = "密码不能包含换行符";
inline constexpr const char* kNoSpace = "目标磁盘空间不足";
inline constexpr const char* kTooManyNames = "同名文件过多";
inline constexpr const char* kPickLocalFile = "请选择本地文件";
inline constexpr const char* kCancelled = "已取消";

// Inputs that are not ordinary files or folders, links in a folder to pack,
// and the password of the command line. specialEntry and outsideLink add the
// entry's path inside the packed item after "：".
inline constexpr const char* kNotRegularFile = "只能打开普通文件，管道、设备或套接字等特殊文件无法读取";
inline constexpr const char* kSpecialEntry = "文件夹中有管道、设备或套接字等特殊文件，无法压缩";
inline constexpr const char* kOutsideLink = "文件夹中有指向文件夹之外的链接，无法压缩";
inline constexpr const char* kEmptyPassword = "密码为空：不需要加密时请不要使用 -p";
inline std::string specialEntry(const std::string& entry) {
  return std::string(kSpecialEntry) + "：" + entry;
}
inline std::string outsideLink(const std::string& link) { return std::string(kOutsideLink) + "：" + link; }

// The password book
inline constexpr const char* kKeyringUnavailable = "系统密钥环不可用，无法保存密码";
inline constexpr const char* kUsedSavedPassword = "已使用密码本中的密码";
inline constexpr const char* kEmptySavedPassword = "密码不能为空";
inline constexpr const char* kUnknownSavedPassword = "密码本中没有这个密码";
inline constexpr const char* kNothingToRemember = "此任务没有可记住的密码";

// Multi-layer extraction and the media filter
inline constexpr const char* kBudgetExceeded = "超过多层解压限制（最多 128 个包、10 万项、32 GB）";
inline constexpr const char* kBudgetSpaceExceeded = "超过多层解压空间限制";
inline constexpr const char* kTarTooDeep = "超过 6 层解压限制";
inline constexpr const char* kNestedTooDeep = "超过 6 层解压限制，请分次处理";
inline constexpr const char* kNestedFailed = " 解压失败：";
inline constexpr const char* kNoMedia = "未找到可提取的图片、音频或视频";

// The engine and its listings
inline constexpr const char* kEngineMissing = "未找到 7-Zip，请检查程序文件是否完整";
inline constexpr const char* kNoRarSupport = "当前的 7-Zip 引擎不支持 RAR 格式，请使用随 Tovrix 提供的完整引擎（程序目录下的 engine/7zz）";
inline constexpr const char* kGenericFailure = "操作失败，请检查压缩包完整性、格式及目录权限";
inline constexpr const char* kNotAnArchive = "不是压缩包，或文件已损坏";
inline constexpr const char* kIncompleteDownload = "文件下载不完整或末尾分卷缺失";
inline constexpr const char* kCheckPassword = "请检查解压密码";
inline constexpr const char* kVolumesApart = "缺少分卷，请将各分卷放在同一目录";
inline constexpr const char* kDiskFull = "磁盘空间不足";
inline constexpr const char* kNoPermission = "没有读写权限，请更换目录";
inline constexpr const char* kTooManyEntries = "压缩包条目过多";
inline constexpr const char* kUnrecognisedListing = "压缩包目录无法识别";
inline constexpr const char* kDamaged = "分卷不完整或压缩包已损坏";
// kDamaged for an archive that is one file, where no volume can be missing.
inline constexpr const char* kDamagedArchive = "压缩包已损坏";
inline constexpr const char* kUnsafePath = "压缩包包含不安全路径";
inline constexpr const char* kBadSize = "文件大小异常";
inline constexpr const char* kUnsupportedMethod = "压缩包使用了当前版本不支持的压缩方式";

// What the destination's file system cannot take, and a folder given to extract
inline constexpr const char* kNameOver255 = "压缩包中有超过 255 字节的文件名，无法在此系统上解压";
inline constexpr const char* kPathOver4096 = "解压后的路径将超过 4096 字节，无法在此系统上解压";
inline constexpr const char* kFolderNotArchive = "这是一个文件夹，请选择要解压的压缩包";
inline constexpr const char* kNoInodes = "目标磁盘的文件数已达上限，请清理文件或更换目录";

// ZIP archives checked before extraction
inline constexpr const char* kOverlappingZip = "压缩包的条目数据相互重叠或超出文件大小，可能是恶意构造的压缩包，已停止解压";

// Names stored in a legacy code page
inline constexpr const char* kUnknownEncoding = "不支持的文件名编码：";
inline constexpr const char* kUndecodableName = "压缩包中有文件名无法按所选编码识别，请换一种编码";
inline constexpr const char* kDecodedNameTaken = "压缩包中两项的文件名识别后相同，无法解压";
inline constexpr const char* kTooManyLegacyNames = "压缩包中需要识别编码的文件名过多";

// Links
inline constexpr const char* kLinkText = "压缩包包含链接，需要检查链接目标";
inline constexpr const char* kUnverifiableLinks = "此格式包含无法安全验证的链接，已停止解压";
inline constexpr const char* kEncryptedLinkedZip = "暂不支持包含链接的加密 ZIP";
inline constexpr const char* kBadLink = "压缩包包含越界、循环或失效链接，已停止解压";
inline constexpr const char* kSpecialFile = "压缩包包含不支持的特殊文件";
inline constexpr const char* kOnlySpecialFiles = "压缩包只包含设备、管道或套接字等特殊文件，没有可解压的内容";
inline constexpr const char* kTarCutShort = "压缩包不完整：最后一项在中间被截断，文件可能未下载完";
inline constexpr const char* kNotTar = "压缩包中的 TAR 数据无法识别或已损坏";

// Volume sets and raw split volumes
inline constexpr const char* kMissingVolume = "缺少分卷 ";
inline constexpr const char* kDuplicateNumber = "存在重复分卷编号，请检查文件名";
inline constexpr const char* kBadStart = "无效的分卷起始编号";
inline constexpr const char* kDuplicatePiece = "同一分卷有多个文件，请检查编号";
inline constexpr const char* kNoJoinSpace = "合并分卷的临时空间不足";
inline constexpr const char* kBadPieceName = "分卷文件名无效";

// Disc images
inline constexpr const char* kNoDataFile = "请将同名 BIN 或 MDF 数据文件放在描述文件旁边";
inline constexpr const char* kBadCsoHeader = "仅支持 2048 字节扇区的 CSO v1 镜像";
inline constexpr const char* kNoTempSpace = "镜像转换所需的临时空间不足";
inline constexpr const char* kBadCsoIndex = "CSO 扇区索引损坏";

// Compressed streams
inline constexpr const char* kUnknownKind = "压缩算法无法识别";
inline constexpr const char* kOverLimit = "解压数据超过可用空间或多层解压限制";
inline constexpr const char* kLzipIncomplete = "LZ 文件不完整，或包含不支持的多段数据";
inline constexpr const char* kLzipDictionary = "LZ 字典大小超出限制";
inline constexpr const char* kLzipCorrupt = "LZ 文件校验失败";
inline constexpr const char* kBadMemberName = "无效的解压文件名";
inline constexpr const char* kEngineStreamFailed = "压缩流损坏或下载不完整";

// System errors, each followed by the path it concerns (systemProblem
// below); no space is kDiskFull. A code without a sentence of its own
// gets systemFailure, never the system's English.
inline constexpr const char* kNoPermissionFor = "没有权限";
inline constexpr const char* kReadOnlyFor = "文件系统为只读，无法写入";
inline constexpr const char* kExistsFor = "已存在同名文件或文件夹";
inline constexpr const char* kMissingFor = "找不到文件或文件夹";
inline constexpr const char* kNameTooLongFor = "文件名过长";
inline constexpr const char* kIoErrorFor = "磁盘读写出错";
inline constexpr const char* kNotAFolderFor = "路径中应为文件夹的位置是一个文件";
inline constexpr const char* kIsAFolderFor = "这是一个文件夹，不能当作文件使用";
inline constexpr const char* kLinkInTheWayFor = "路径中有链接，或链接层级过多";
inline constexpr const char* kOutsideFor = "路径通向所在文件夹或磁盘之外";
inline constexpr const char* kBusyFor = "文件或文件夹正被使用或已被改动";
inline constexpr const char* kTooManyOpenFor = "同时打开的文件过多";
inline constexpr const char* kOutOfMemoryFor = "内存不足";
inline constexpr const char* kTooLargeFor = "文件超过文件系统允许的大小";
inline constexpr const char* kTooManyLinksFor = "文件夹中的项目或链接数已达上限";
inline constexpr const char* kBadNameFor = "文件名或操作不被此文件系统接受";
inline constexpr const char* kUnsupportedFor = "此文件系统不支持该操作";
inline constexpr const char* kNoDeviceFor = "设备不存在或已断开";
inline constexpr const char* kTryAgainFor = "操作暂时无法完成，请重试";
inline std::string systemFailure(int code) { return "系统操作失败（错误代码 " + std::to_string(code) + "）"; }

// Summaries
inline constexpr const char* kUnreadableSize = "无法读取文件大小";

// The command line's list, when the rows stop short of the count:
// "仅显示前 3000 项，共 N 项".
inline std::string onlyFirstRows(size_t shown, long long count) {
  return "仅显示前 " + std::to_string(shown) + " 项，共 " + std::to_string(count) + " 项";
}

// Browsing an archive, testing it and extracting what is chosen
inline constexpr const char* kNoSuchEntry = "压缩包中没有这一项：";
inline constexpr const char* kArchiveWhole = "压缩包完好";
inline constexpr const char* kNothingChosen = "请选择要解压的项目";
inline constexpr const char* kChosenUnsupported = "此压缩包暂不支持只解压所选项目，请解压全部";
// The contents view when the archive holds more entries than it keeps.
inline std::string onlyFirstEntries(size_t kept, long long count) {
  return "压缩包条目过多，仅列出前 " + std::to_string(kept) + " 项，共 " + std::to_string(count) + " 项";
}

// Labels
inline constexpr const char* kSelfExtracting = "自解压 EXE · ";
inline constexpr const char* kDefaultName = "解压文件";
inline constexpr const char* kMediaSuffix = " 素材";
inline constexpr const char* kDiscImageSuffix = " · 光盘镜像";
inline constexpr const char* kRawVolumes = "分卷";
inline constexpr const char* kPasswordPrompt = "密码：";

// The desktop service
inline constexpr const char* kPickFilesTitle = "选择文件";
inline constexpr const char* kPickFolderTitle = "选择文件夹";
inline constexpr const char* kBusy = "当前无法开始新任务";
inline constexpr const char* kNotAResult = "结果不可用";
inline constexpr const char* kNoWindow = "窗口尚未就绪";
inline constexpr const char* kCloseQuestion = "停止当前任务并退出？";
inline constexpr const char* kKeepWorking = "继续处理";
inline constexpr const char* kQuit = "退出";
inline constexpr const char* kBadArguments = "参数无效";

// The window's channel to its page, refusing what the page should never send.
inline constexpr const char* kMalformedPageMessage = "页面消息格式无效";
inline constexpr const char* kPageMessageTooDeep = "页面消息嵌套过深";
inline constexpr const char* kArgumentsNotAList = "调用参数必须是列表";
inline constexpr const char* kNoSuchMethod = "没有这个调用：";         // before the method's name
inline constexpr const char* kPageMessageTooLarge = "页面消息过大";
inline constexpr const char* kWindowDidNotAnswer = "窗口没有应答，请重新打开 Tovrix";
inline constexpr const char* kNoSuchWindowOperation = "没有这个窗口操作：";  // before the operation's name

// Extracting from the file manager's menu, told in a desktop notification
inline constexpr const char* kHereExtracting = "正在解压 ";  // before the file's name
inline constexpr const char* kHereDone = "解压完成";
inline constexpr const char* kHereFailed = "解压失败";
inline constexpr const char* kHereSomeFailed = "部分文件解压失败";
inline constexpr const char* kHereSavedTo = "已解压到 ";  // before the result's path
inline constexpr const char* kHereCannotStart = "无法开始解压";
// After the name of a file that needs a password, opened in the window for it.
inline constexpr const char* kHereOpenedForPassword = "需要密码，已在 Tovrix 窗口中打开，请在窗口中输入密码";

// Updates
inline constexpr const char* kInvalidAddress = "请填写有效的官网 HTTPS 地址，不包含账号、参数或片段";
inline constexpr const char* kHttpsOnly = "更新地址必须使用 HTTPS";
inline constexpr const char* kNoAddress = "请先设置更新地址";
inline constexpr const char* kBadManifest = "更新信息无效，请检查更新地址";
inline constexpr const char* kNoPackage = "暂未提供适用于当前系统的安装包";
inline constexpr const char* kBadChecksum = "安装包校验信息无效";
inline constexpr const char* kRecheck = "请重新检查更新";
inline constexpr const char* kCheckFirst = "请先检查更新";
inline constexpr const char* kInterrupted = "下载中断，请重试";
inline constexpr const char* kMismatch = "文件与更新清单不一致，已丢弃。请重新检查更新";
inline constexpr const char* kTaken = "该版本文件已存在，请选择其他目录";
inline constexpr const char* kBadRequest = "更新地址无效";
inline constexpr const char* kNoAnswer = "无法连接更新服务，请检查网络或地址";
inline constexpr const char* kNetworkTimedOut = "更新服务响应超时，请检查网络后重试";
// printf form: the HTTP status takes the place of %d.
inline constexpr const char* kBadStatus = "更新服务返回 HTTP %d，请核对地址或稍后重试";
// printf form: the missing library (and function) takes the place of %s.
inline constexpr const char* kUpdateLibraryMissing = "缺少检查和下载更新所需的系统组件 %s，请重新安装 Tovrix";
// printf form, like kUpdateLibraryMissing, for the library ZIPs are read with.
inline constexpr const char* kArchiveLibraryMissing = "缺少读取此压缩包所需的系统组件 %s，请重新安装 Tovrix";
inline constexpr const char* kSaveFolderTitle = "选择新版安装包的保存位置";

// What a sentence quotes (a path, a name), kept readable: past `limit`
// bytes its middle gives way to "…", cut between UTF-8 characters, so the
// start and the end (a path's folder and its file) both stay.
inline constexpr size_t kQuoteLimit = 240;
inline std::string quoted(const std::string& text, size_t limit = kQuoteLimit) {
  if (text.size() <= limit) return text;
  auto boundary = [&](size_t at, bool forward) {
    while (at > 0 && at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) at += forward ? 1 : -1;
    return at;
  };
  size_t head = boundary(limit / 2, false);
  size_t tail = boundary(text.size() - limit / 2, true);
  return text.substr(0, head) + "…" + text.substr(tail);
}

// sentence + "：" + path, or the sentence alone when no path is known.
inline std::string systemProblem(const char* sentence, const std::string& path) {
  return path.empty() ? std::string(sentence) : std::string(sentence) + "：" + quoted(path);
}

// kUnsupportedMethod, with the method's name in brackets when it is known.
inline std::string unsupportedMethod(const std::string& method) {
  std::string sentence = kUnsupportedMethod;
  return method.empty() ? sentence : sentence + "（" + method + "）";
}

// "无法解码 " + kind + "，请检查文件格式和完整性"
inline std::string undecodable(const std::string& kind) { return "无法解码 " + kind + "，请检查文件格式和完整性"; }

}  // namespace tovrix::msg
