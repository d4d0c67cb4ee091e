# Test-only copies of the image, each built from the sources with one fault
# planted in one file by a sed expression, for the self-checks that must see
# that fault caught as the compiler emits it, whatever compiler that is
# (tests/fuzz/selfcheck_test.cpp, tests/emulator/harness_test.cpp):
# build/mutant/<name>/<key>.efi and .elf, and the same in the NX layout,
# build/mutant/<name>/nx/<key>.efi and .elf. make test builds them; a sed
# that no longer changes its file stops the build.
MUTANT_64_BIT_ARCHES := $(foreach arch,$(ARCHES),$(if $(filter 64,$($(arch).uintn_bits)),$(arch)))

# LoadOptionsSize read as a UINTN: the load takes the four padding bytes after it.
mutant.wide_load_options_size.file := firmware/efi_protocols.h
mutant.wide_load_options_size.sed := s/^  UINT32 LoadOptionsSize;/  UINTN LoadOptionsSize;/
mutant.wide_load_options_size.arches := $(MUTANT_64_BIT_ARCHES)
# Exit given the image handle, or the status, cut to 32 bits.
mutant.exit_handle_cut.file := report/app_main.cpp
mutant.exit_handle_cut.sed := s/Exit(ImageHandle, Status,/Exit(reinterpret_cast<EFI_HANDLE>(UINTN{static_cast<UINT32>(reinterpret_cast<UINTN>(ImageHandle))}), Status,/
mutant.exit_handle_cut.arches := $(MUTANT_64_BIT_ARCHES)
mutant.exit_status_cut.file := report/app_main.cpp
mutant.exit_status_cut.sed := s/Exit(ImageHandle, Status,/Exit(ImageHandle, UINTN{static_cast<UINT32>(Status)},/
mutant.exit_status_cut.arches := $(MUTANT_64_BIT_ARCHES)
# OutputString called with the compiler's own convention, on every machine:
# where EFIAPI is that convention the copy is the image itself, elsewhere
# (x86-64's System V, not the Microsoft one UEFI uses) the harness must see it.
mutant.output_string_without_efiapi.file := firmware/efi_protocols.h
mutant.output_string_without_efiapi.sed := s/EFI_TEXT_STRING = EFI_STATUS(EFIAPI \*)/EFI_TEXT_STRING = EFI_STATUS(*)/
mutant.output_string_without_efiapi.arches := $(ARCHES)

# The NX image's hold (linked by that edition alone: the classic copies are
# the classic images) leaving its timer event open, cancelling the timer
# in place of setting it (a wait nothing ends), or closing the firmware's
# WaitForKey in place of its own timer.
mutant.hold_event_left_open.file := report/hold.cpp
mutant.hold_event_left_open.sed := s/^  BootServices->CloseEvent(Events\[TimerEvent\]);$$//
mutant.hold_event_left_open.arches := $(ARCHES)
mutant.hold_timer_cancelled.file := report/hold.cpp
mutant.hold_timer_cancelled.sed := s/TimerRelative, HoldTriggerTime/TimerCancel, HoldTriggerTime/
mutant.hold_timer_cancelled.arches := $(ARCHES)
mutant.hold_closes_wait_for_key.file := report/hold.cpp
mutant.hold_closes_wait_for_key.sed := s/CloseEvent(Events\[TimerEvent\])/CloseEvent(Events[KeyEvent])/
mutant.hold_closes_wait_for_key.arches := $(ARCHES)

MUTANTS := wide_load_options_size exit_handle_cut exit_status_cut output_string_without_efiapi \
	hold_event_left_open hold_timer_cancelled hold_closes_wait_for_key
MUTANT_IMAGES := $(foreach mutant,$(MUTANTS),$(foreach arch,$(mutant.$(mutant).arches),\
	$(BUILD)/mutant/$(mutant)/$(arch).efi $(BUILD)/mutant/$(mutant)/nx/$(arch).efi))

# A mutant's object for a source: a mutant that plants into a .cpp changes
# that file's object alone, so every other source's is the image's own; one
# that plants into a header compiles every source again. The NX build's own
# SBAT text is no mutant's.
mutant_plants_header = $(filter-out %.cpp %.S,$(mutant.$(1).file))
mutant_object = $(if $(call mutant_plants_header,$(1))$(filter $(3),$(mutant.$(1).file)),$(BUILD)/mutant/$(1)/obj/$(2)/$(3).o,$(BUILD)/obj/$(2)/$(3).o)
mutant_nx_object = $(if $(filter $(3),start/sbat.S),$(NX_BUILD)/obj/$(2)/$(3).o,$(if $(call mutant_plants_header,$(1))$(filter $(3),$(mutant.$(1).file)),$(BUILD)/mutant/$(1)/$(if $(filter $(3),$(EDITION_SOURCES)),nx/)obj/$(2)/$(3).o,$(call nx_object,$(2),$(3))))

# $(1) = mutant: its copy of the one file, with the fault planted.
define MUTANT_SOURCE_RULES
$(BUILD)/mutant/$(1)/src/$(mutant.$(1).file): $(mutant.$(1).file) mk/mutants.mk
	@mkdir -p $$(dir $$@)
	$(Q)sed -e '$$(mutant.$(1).sed)' $$< > $$@.tmp
	$(Q)if cmp -s $$< $$@.tmp; then echo "mk/mutants.mk: $(1): its sed changed nothing in $$<" >&2; rm -f $$@.tmp; exit 1; fi
	@mv $$@.tmp $$@
endef

# $(1) = mutant, $(2) = architecture: the objects mutant_object names
# compiled again with the mutant's copy ahead of the tree (a header), or in
# place of its source (a .cpp), those the NX edition compiles again once
# more with its flag (under nx/), then linked and flattened as the image is.
mutant_compile = $(CLANGXX) -I$(BUILD)/mutant/$(1)/src $(if $(filter %.S,$(3)),$($(2)_ASFLAGS),$($(2)_CXXFLAGS)) \
	$(4) -c $(if $(filter $(mutant.$(1).file),$(3)),$(BUILD)/mutant/$(1)/src/$(3),$(3))
define MUTANT_RULES
$(BUILD)/mutant/$(1)/obj/$(2)/%.o: % $(BUILD)/mutant/$(1)/src/$(mutant.$(1).file) $(IMAGE_HEADERS) $(call arch_header,$(2)) Makefile mk/mutants.mk | $(BUILD)/.deps-ok
	@mkdir -p $$(dir $$@)
	$$(call say,$$(if $$(filter %.S,$$<),AS,CXX),$$< [$(2) mutant $(1)])
	$(Q)$$(call mutant_compile,$(1),$(2),$$<,$(CLASSIC_FLAGS)) -o $$@

$(BUILD)/mutant/$(1)/nx/obj/$(2)/%.o: % $(BUILD)/mutant/$(1)/src/$(mutant.$(1).file) $(IMAGE_HEADERS) Makefile mk/mutants.mk | $(BUILD)/.deps-ok
	@mkdir -p $$(dir $$@)
	$$(call say,$$(if $$(filter %.S,$$<),AS,CXX),$$< [$(2) nx mutant $(1)])
	$(Q)$$(call mutant_compile,$(1),$(2),$$<,$(NX_FLAGS)) -o $$@

$(BUILD)/mutant/$(1)/obj/$(2)/start/pe_header.S.o $(BUILD)/mutant/$(1)/nx/obj/$(2)/start/pe_header.S.o: start/$($(2).folder)

$(BUILD)/mutant/$(1)/$(2).elf: $$(foreach source,$$($(2)_SOURCES),$$(call mutant_object,$(1),$(2),$$(source))) $$($(2)_LAYOUT)
	@mkdir -p $$(dir $$@)
	$$(call say,LD,$$@)
	$(Q)$($(2).cross)ld $$($(2)_LDFLAGS) -o $$@.tmp $$(filter %.o,$$^)
	@mv $$@.tmp $$@

$(BUILD)/mutant/$(1)/nx/$(2).elf: $$(foreach source,$$($(2)_NX_SOURCES),$$(call mutant_nx_object,$(1),$(2),$$(source))) start/nx_image.ld
	@mkdir -p $$(dir $$@)
	$$(call say,LD,$$@)
	$(Q)$($(2).cross)ld $$($(2)_NX_LDFLAGS) -o $$@.tmp $$(filter %.o,$$^)
	@mv $$@.tmp $$@

$(BUILD)/mutant/$(1)/$(2).efi $(BUILD)/mutant/$(1)/nx/$(2).efi: %.efi: %.elf
	$$(call say,OBJCOPY,$$@)
	$(Q)$($(2).cross)objcopy -O binary $$< $$@.tmp
	@mv $$@.tmp $$@
endef
$(foreach mutant,$(MUTANTS),$(eval $(call MUTANT_SOURCE_RULES,$(mutant))))
$(foreach mutant,$(MUTANTS),$(foreach arch,$(mutant.$(mutant).arches),$(eval $(call MUTANT_RULES,$(mutant),$(arch)))))

test-inputs: $(MUTANT_IMAGES)
