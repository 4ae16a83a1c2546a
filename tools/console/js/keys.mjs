// Physical keys the agent knows (KeyboardEvent.code names); any other key stays in the browser.
const names = `KeyA KeyS KeyD KeyF KeyH KeyG KeyZ KeyX KeyC KeyV KeyB KeyQ KeyW KeyE KeyR KeyY KeyT
KeyO KeyU KeyI KeyP KeyL KeyJ KeyK KeyN KeyM
Digit1 Digit2 Digit3 Digit4 Digit6 Digit5 Digit9 Digit7 Digit8 Digit0
Equal Minus BracketRight BracketLeft Quote Semicolon Backslash Comma Slash Period Backquote
IntlBackslash IntlRo IntlYen
Enter Tab Space Backspace Escape Delete Insert Help Home End PageUp PageDown
ArrowLeft ArrowRight ArrowDown ArrowUp
ShiftLeft ShiftRight ControlLeft ControlRight AltLeft AltRight MetaLeft MetaRight CapsLock Fn
F1 F2 F3 F4 F5 F6 F7 F8 F9 F10 F11 F12 F13 F14 F15 F16 F17 F18 F19 F20
Numpad0 Numpad1 Numpad2 Numpad3 Numpad4 Numpad5 Numpad6 Numpad7 Numpad8 Numpad9
NumpadDecimal NumpadMultiply NumpadAdd NumpadClear NumLock NumpadDivide NumpadEnter
NumpadSubtract NumpadEqual
AudioVolumeUp AudioVolumeDown AudioVolumeMute`;

export const keyCodes = new Set(names.split(/\s+/));

export const Modifier = Object.freeze({ shift: 0x01, control: 0x02, alt: 0x04, meta: 0x08 });

export function modifiersOf(event) {
  return (event.shiftKey ? Modifier.shift : 0) | (event.ctrlKey ? Modifier.control : 0) |
      (event.altKey ? Modifier.alt : 0) | (event.metaKey ? Modifier.meta : 0);
}
