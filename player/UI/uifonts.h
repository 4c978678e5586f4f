#pragma once

namespace TonvaleUI {

// The style sheets name "Microsoft YaHei" and "Microsoft YaHei UI". Where
// those fonts are missing (Linux), the same role is taken by WenQuanYi Micro
// Hei, which covers Chinese as well as Latin text. Call once after the
// application object exists and before the first window is built.
void installFontSubstitutes();

} // namespace TonvaleUI
