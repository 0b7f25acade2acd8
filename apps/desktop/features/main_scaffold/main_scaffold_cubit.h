#pragma once

#include "runtime/async/cubit.h"

namespace qv {

// The three tabs of the main screen, in the sidebar's order.
enum class DesktopTab { DictationTab, DictionaryTab, TextSnippetsTab };

struct MainScaffoldState {
    DesktopTab tab = DesktopTab::DictationTab;

    MainScaffoldState copyWith(std::optional<DesktopTab> newTab) const { return {newTab.value_or(tab)}; }
    friend bool operator==(const MainScaffoldState &, const MainScaffoldState &) = default;
};

// Which tab the main screen shows; not stored, so every new scaffold starts at dictation.
class MainScaffoldCubit final : public Cubit<MainScaffoldState> {
public:
    explicit MainScaffoldCubit(CubitObserver *observer) : Cubit(MainScaffoldState{}, observer) {}

    void select(DesktopTab tab) { emit(state().copyWith(tab)); }
};

} // namespace qv
