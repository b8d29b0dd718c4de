// What the page knows of a health data type by its identifier ("stepCount", "sleepAnalysis"): the
// group it is listed under, the group's colour, and what its chart shows. Types the page does not
// know (and "type_123" for codes the reader could not name) go to the last group and chart their
// values.
import type { HealthMessageId } from './healthMessages'

export type HealthGroup =
  | 'activity'
  | 'heart'
  | 'mobility'
  | 'vitals'
  | 'hearing'
  | 'sleep'
  | 'mindfulness'
  | 'body'
  | 'nutrition'
  | 'other'
  | 'sources'

// What a chart plots: the stored values (scaled), the sleep stages, the number of records per day
// (an ECG's value is no amount) or the minutes they lasted (a workout's neither).
export type HealthMeasure = 'value' | 'stages' | 'count' | 'minutes'

// The sources row is listed last, under no heading of its own (its name says what it is).
export const healthGroups: { key: HealthGroup; label?: HealthMessageId; color: string }[] = [
  { key: 'activity', label: 'hl_group_activity', color: '#f2643a' },
  { key: 'heart', label: 'hl_group_heart', color: '#e0344b' },
  { key: 'mobility', label: 'hl_group_mobility', color: '#e88a1a' },
  { key: 'vitals', label: 'hl_group_vitals', color: '#c2417a' },
  { key: 'hearing', label: 'hl_group_hearing', color: '#2f8fd8' },
  { key: 'sleep', label: 'hl_group_sleep', color: '#4f5bd5' },
  { key: 'mindfulness', label: 'hl_group_mindfulness', color: '#2fb3a8' },
  { key: 'body', label: 'hl_group_body', color: '#8a55d6' },
  { key: 'nutrition', label: 'hl_group_nutrition', color: '#3f9d4a' },
  { key: 'other', label: 'hl_group_other', color: '#6b7488' },
  { key: 'sources', color: '#6b7488' },
]

const members: Record<Exclude<HealthGroup, 'other' | 'sources'>, string[]> = {
  activity: [
    'stepCount', 'distanceWalkingRunning', 'basalEnergyBurned', 'activeEnergyBurned', 'physicalEffort', 'flightsClimbed',
    'appleExerciseTime', 'appleStandTime', 'appleStandHour', 'workout', 'distanceCycling', 'distanceWheelchair', 'pushCount',
    'distanceSwimming', 'swimmingStrokeCount', 'numberOfTimesFallen', 'timeInDaylight',
  ],
  heart: [
    'heartRate', 'restingHeartRate', 'walkingHeartRateAverage', 'heartRateVariabilitySDNN', 'heartRateRecoveryOneMinute',
    'atrialFibrillationBurden', 'vo2Max', 'ecgSample',
  ],
  mobility: [
    'walkingSpeed', 'walkingStepLength', 'walkingDoubleSupportPercentage', 'walkingAsymmetryPercentage', 'appleWalkingSteadiness',
    'stairAscentSpeed', 'stairDescentSpeed', 'sixMinuteWalkTestDistance', 'runningStrideLength', 'runningVerticalOscillation',
    'runningGroundContactTime', 'runningPower', 'runningSpeed', 'cyclingPower', 'cyclingSpeed', 'cyclingCadence',
  ],
  vitals: [
    'oxygenSaturation', 'respiratoryRate', 'bodyTemperature', 'basalBodyTemperature', 'peripheralPerfusionIndex',
    'bloodPressure', 'bloodPressureSystolic', 'bloodPressureDiastolic', 'bloodGlucose',
  ],
  hearing: ['environmentalAudioExposure', 'headphoneAudioExposure', 'environmentalSoundReduction'],
  sleep: ['sleepAnalysis'],
  mindfulness: ['mindfulSession'],
  body: ['bodyMass', 'bodyMassIndex', 'bodyFatPercentage', 'height', 'leanBodyMass', 'waistCircumference'],
  nutrition: ['dietaryEnergyConsumed', 'dietaryWater', 'dietaryCaffeine'],
}

const groupOf = new Map<string, HealthGroup>()
for (const [group, ids] of Object.entries(members)) for (const id of ids) groupOf.set(id, group as HealthGroup)

const measures: Record<string, HealthMeasure> = {
  sleepAnalysis: 'stages',
  ecgSample: 'count',
  workout: 'minutes',
  mindfulSession: 'minutes',
}

export function healthGroup(identifier: string): HealthGroup {
  if (identifier === 'sources') return 'sources'
  return groupOf.get(identifier) ?? 'other'
}

export function healthGroupRank(identifier: string): number {
  const g = healthGroup(identifier)
  return healthGroups.findIndex((x) => x.key === g)
}

export function healthColor(identifier: string): string {
  return healthGroups[healthGroupRank(identifier)].color
}

export function healthMeasure(identifier: string): HealthMeasure {
  return measures[identifier] ?? 'value'
}

// The rows in the page's order: by group, and within a group in the order the reader gave them
// (its display order, the first database's row of a type before the second's).
export function sortHealthRows<T extends { Table: string }>(rows: T[]): T[] {
  return rows
    .map((r, i) => ({ r, i, g: healthGroupRank(r.Table) }))
    .sort((a, b) => a.g - b.g || a.i - b.i)
    .map((x) => x.r)
}
